#pragma once
// The real window: GTK 3 + WebKitGTK 4.1 hosting the page, implementing `Shell` for the back
// end. One window, "main".
//
// The page is served from the custom scheme "tarnwick://app/" out of the embedded assets, with
// a content security policy on every response. The page reaches the program only through the
// bridge script (bridge.js), whose messages arrive at one script-message handler; a message
// from any document that is not the app's own page is refused. Navigation away from the app's
// scheme and new windows are blocked.
//
// Everything that touches GTK or WebKit runs on the main thread. Replies and events from
// other threads pass through one ordered queue drained on the main loop, so the page sees
// them in the order they were produced.

#include "shell.hpp"
#include "plugins/window_state.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::desktop {

struct WindowOptions {
    std::string label = "main";
    std::string title;
    int width = 1400;
    int height = 820;
    int min_width = 600;
    int min_height = 500;
    bool developer_tools = false;
    // Software rendering only (no GPU compositing): faster and sturdier under a virtual display.
    bool software_rendering = false;
    // Lets WebKitWebDriver drive the window (automation session).
    bool automation = false;
    // Where the window's geometry is kept; empty: not kept.
    std::filesystem::path window_state_file;

    // Test switches.
    std::optional<std::string> test_script;     // injected at document end into the app page
    std::optional<std::string> foreign_page;    // HTML loaded at a foreign origin instead of the app
    std::optional<nlohmann::json> dialog_answers;  // array: the answers of the next dialogs
};

// The origin of the app's own page.
inline constexpr const char* kAppOrigin = "tarnwick://app";
// Whether `uri` is a document of the app's own origin.
bool is_app_uri(std::string_view uri);
// The content security policy sent with every asset.
extern const char* const kContentSecurityPolicy;

class GtkShell final : public Shell {
public:
    // GTK must be initialised. Creates the window and its web view (not yet shown).
    GtkShell(WindowOptions options, Backend& backend);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Loads the page, shows the window and runs the event loop until the window is gone.
    void run();
    // After the back end has stopped: answers what is still queued and releases the page.
    void shutdown();

    void emit(std::string_view event, std::string payload_json) override;
    bool has_window(std::string_view label) const override;
    bool set_title(std::string_view label, std::string_view title) override;
    std::vector<std::string> open_dialog(const OpenDialogOptions& options) override;
    std::optional<std::string> save_dialog(const SaveDialogOptions& options) override;
    void message_dialog(std::string_view title, std::string_view text, MessageKind kind) override;
    bool confirm_dialog(std::string_view title, std::string_view text) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::desktop
