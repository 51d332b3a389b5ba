// The desktop program `tarnwick`: one window hosting the page, with the back end behind it.
//
// Start-up order: the window's plugins (key-value store, native dialogs, window state, log);
// this run's session log; the panic hook; the back end (managed state, command table, set-up
// step); the application context, built on a thread with an 8 MiB stack; then the window and
// its event loop. A failure before the window is shown ends the process with status 101.
//
// Switches read from the environment (for tests and tools, never needed by a user):
//   TARNWICK_SOFTWARE_RENDERING=1   no GPU compositing in the page (virtual displays)
//   TARNWICK_AUTOMATION=1           lets WebKitWebDriver drive the window
//   TARNWICK_TEST_SCRIPT=file.js    runs the script in the app's page once it has loaded
//   TARNWICK_TEST_FOREIGN_PAGE=f    loads HTML file f at a foreign origin instead of the app
//   TARNWICK_TEST_DIALOG_ANSWERS=f  JSON array: the answers of the next native dialogs, in
//                                   order (a list of paths, a path or null, true/false);
//                                   dialogs are then never shown

#include "embedded_assets.hpp"
#include "gtk_shell.hpp"
#include "plugins/kv_store.hpp"
#include "logging/log_plugin.hpp"
#include "app.hpp"
#include "logging/app_log.hpp"
#include "logging/panic_hook.hpp"
#include "startup.hpp"

#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/platform/process.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace tarnwick::desktop {
namespace {

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// A test switch naming a file: its whole text, or a start-up failure.
std::optional<std::string> env_file(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    auto text = read_utf8_file(v, kStateFileCap);
    if (!text.ok()) panic(std::string(name) + ": " + text.error().message());
    return std::move(text).value();
}

// What the window is built from: its options and the embedded page.
struct AppContext {
    WindowOptions window;
};

AppContext build_application_context(WindowOptions window) {
    const EmbeddedAsset* index = find_asset("/index.html");
    if (!index || !decompress_asset(*index)) throw std::runtime_error("the embedded page index.html is missing or damaged");
    return AppContext{std::move(window)};
}

// Builds the context on a thread of its own with an 8 MiB stack, as deep page tables need.
AppContext build_context_on_big_stack(WindowOptions window) {
    struct Job {
        WindowOptions window;
        std::optional<AppContext> result;
        std::string failure;
    } job{std::move(window), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result = build_application_context(std::move(j->window));
            } catch (const std::exception& e) {
                j->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "tarnwick: the application context panicked during creation: %s\n", job.failure.c_str());
        std::fflush(stderr);
        std::_Exit(kPanicExitStatus);
    }
    return std::move(*job.result);
}

int run(int argc, char** argv) {
    // A file-size limit fails the file being written, not the program.
    fail_writes_past_file_size_limit();

    // 1. The builder: the window's options.
    WindowOptions window;
    window.label = "main";
    window.title = main_window_title();
#ifdef NDEBUG
    window.developer_tools = false;
#else
    window.developer_tools = true;
#endif
    window.software_rendering = env_flag("TARNWICK_SOFTWARE_RENDERING");
    window.automation = env_flag("TARNWICK_AUTOMATION");
    window.test_script = env_file("TARNWICK_TEST_SCRIPT");
    window.foreign_page = env_file("TARNWICK_TEST_FOREIGN_PAGE");
    if (auto answers = env_file("TARNWICK_TEST_DIALOG_ANSWERS")) {
        auto parsed = nlohmann::json::parse(*answers, nullptr, false);
        if (!parsed.is_array()) panic("TARNWICK_TEST_DIALOG_ANSWERS: not a JSON array");
        window.dialog_answers = std::move(parsed);
    }

    // 2. Plugins: key-value store, native dialogs (the bridge replaces alert and confirm),
    //    window state, log.
    auto user_folder = app_data_dir();
    std::unique_ptr<KvStore> store;
    if (user_folder) store = std::make_unique<KvStore>(*user_folder / kKvStoreFileName);
    if (user_folder) window.window_state_file = *user_folder / kWindowStateFileName;
    install_log_plugin();

    // 3. The application logger and this run's session log; from here on every line the
    //    program writes to its application log (TWK_LOG with kAppLog) reaches the logger.
    Logger& logger = logger_instance();
    session_log_init(logger.session_file());
    route_app_log(logger);
    auto session_log = logger.session_file_path();

    // 4. The panic hook.
    install_panic_hook([](std::string_view text) { session_trace(text); },
                       session_log ? session_log->string() : std::string());

    // 5-9. The back end: managed state, command table, set-up step.
    std::unique_ptr<Backend> backend;
    try {
        BackendOptions options;
        // From the set-up step on, every log line also reaches the page as "log-entry".
        options.startup = application_startup_logging(logger);
        backend = make_backend(std::move(options));
    } catch (const std::exception& e) {
        panic(e.what());
    }

    // 10. The application context.
    AppContext context = build_context_on_big_stack(std::move(window));

    // 11. The window and its event loop.
    if (!gtk_init_check(&argc, &argv)) panic("error while running the application: cannot open the display");
    auto shell = std::make_unique<GtkShell>(std::move(context.window), *backend);
    try {
        backend->setup(*shell);
    } catch (const std::exception& e) {
        panic(std::string("set-up step failed: ") + e.what());
    }
    shell->run();

    // The window is gone: stop the back end (running commands finish), then answer what is
    // still queued and release the page; the logger stops sending to it before it goes.
    backend.reset();
    logger.detach();
    shell->shutdown();
    shell.reset();
    if (store) {
        auto saved = store->save();
        if (!saved.ok()) std::fprintf(stderr, "tarnwick: %s\n", saved.error().message().c_str());
    }
    return 0;
}

}  // namespace
}  // namespace tarnwick::desktop

int main(int argc, char** argv) { return tarnwick::desktop::run(argc, argv); }
