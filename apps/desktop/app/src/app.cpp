#include "app.hpp"

#include "batch_template_commands.hpp"
#include "commands_short.hpp"
#include "dispatch_plugins.hpp"

#include "tarnwick/base/version.hpp"

#include <stdexcept>

namespace tarnwick::desktop {

void register_all_commands(CommandTable& table) {
    register_short_commands(table);
    register_dialog_plugin_commands(table);

    // The window's title, once it exists.
    table.on_setup([](Shell& shell, const StateRegistry&) {
        if (shell.has_window("main")) shell.set_title("main", "Tarnwick " + std::string(version()));
    });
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
    CommandTable table;
    register_all_commands(table);
    return make_dispatcher(std::move(table), std::move(options.state), options.worker_threads);
}

}  // namespace tarnwick::desktop
