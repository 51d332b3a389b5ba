#include "app.hpp"

#include "batch_template_commands.hpp"
#include "commands_files.hpp"
#include "commands_register.hpp"
#include "commands_short.hpp"
#include "dispatch_plugins.hpp"
#include "hardware_commands.hpp"
#include "log_config.hpp"
#include "system_monitor.hpp"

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
    StateRegistry& state = options.state;
    if (!state.find<AppState>()) {
        auto app = AppState::create(options.log);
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
