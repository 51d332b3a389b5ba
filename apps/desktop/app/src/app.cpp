/*
 * Assembles the back end: fills in the managed state that the caller did not supply, collects the
 * start-up steps and commands in one table, and hands table and state to the dispatcher. State
 * comes first, so a store that cannot be created throws before any command is registered.
 */
#include "app.hpp"

#include "commands/batch_template_commands.hpp"
#include "commands/commands_files.hpp"
#include "commands/commands_register.hpp"
#include "commands/commands_short.hpp"
#include "plugins/dispatch_plugins.hpp"
#include "commands/hardware_commands.hpp"
#include "logging/log_config.hpp"
#include "monitor/system_monitor.hpp"

#include <stdexcept>

namespace tarnwick::desktop {

void register_all_commands(CommandTable& table) {
    register_short_commands(table);
    register_dialog_plugin_commands(table);
    register_command_bodies(table);
    register_log_commands(table);
    register_hardware_commands(table);
    register_monitor_commands(table);
}

std::unique_ptr<Backend> make_backend(BackendOptions options) {
    // A reference into options, so it must not be used once options.state is moved out in the
    // return statement.
    StateRegistry& state = options.state;
    // Each kind is looked up before it is built, so an entry given in advance is kept and no
    // default is created for it.
    if (!state.find<AppState>()) {
        auto app = AppState::create();
        if (!app.ok()) throw std::runtime_error(app.error().message());
        state.put(std::make_shared<AppState>(std::move(app).value()));
    }
    if (!state.find<HardwareState>()) state.put(std::make_shared<HardwareState>(HardwareState::create()));
    if (!state.find<TemplateManagerState>()) {
        auto templates = TemplateManagerState::create_default();
        if (!templates.ok()) throw std::runtime_error(templates.error().message());
        state.put(std::make_shared<TemplateManagerState>(std::move(templates).value()));
    }
    if (!state.find<FileAccessGrants>()) state.put(std::make_shared<FileAccessGrants>());
    CommandTable table;
    // The set-up step first: it hands the window to the logger before anything else logs.
    register_startup_steps(table, std::move(options.startup));
    register_all_commands(table);
    return make_dispatcher(std::move(table), std::move(options.state), options.worker_threads);
}

}  // namespace tarnwick::desktop
