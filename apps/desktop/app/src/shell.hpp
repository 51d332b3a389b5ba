#pragma once
// The seam between the desktop back end and the window that hosts the page.
//
// The back end (command table, state, command bodies) knows nothing of GTK or WebKit: it sees
// calls coming in as `Invocation`s and talks back through a `Shell`. Two shells implement it:
// the real window (GTK 3 + WebKitGTK, apps/desktop/shell/) and a headless one that tests use to
// drive every command and record every event without a display.
//
// Threading contract, kept by every implementation:
// - `Backend::invoke` is called on the main (event-loop) thread, one call at a time, in the
//   order the page made the calls.
// - A `Reply` may be answered from any thread, exactly once; the shell delivers it to the page
//   on the main loop. A reply dropped unanswered is answered by its destructor with
//   "Command {} was dropped without an answer", so a page never waits forever.
// - `Shell::emit` may be called from any thread; events reach the page in the order they were
//   emitted. Events for a page that has gone are dropped.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop {

// Answers one call. Success carries compact JSON text (for example "null", "{...}");
// failure carries a message text, which the page receives as a JSON string.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void ok(std::string json_text) = 0;
    virtual void fail(std::string message) = 0;
};

// One call from the page: the command's name, its arguments as the JSON text the page sent
// (an object with camel-case keys; parsed by the back end so that key order and duplicate
// keys are seen as written), and the handle that answers it.
struct Invocation {
    std::string command;
    std::string args_json;       // "{}" when the page sent nothing
    bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
    std::unique_ptr<Reply> reply;
};

// A file filter of the open/save dialogs: a name and extensions without the dot.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
    std::string title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

// What the back end may ask of the window. The page's own plugin calls ("plugin:dialog|open",
// the key-value store, ...) are routed by the back end library too, so that tests see them and
// so that the back end knows which files the user picked. Dialog calls block the calling worker
// (never the main thread) until the user answers; an empty result means cancelled.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends one event with a compact JSON payload to every window of the app.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Window "main": whether it exists, and its title.
    virtual bool has_window(std::string_view label) const = 0;
    virtual bool set_title(std::string_view label, std::string_view title) = 0;

    // Native dialogs.
    virtual std::vector<std::string> open_dialog(const OpenDialogOptions& options) = 0;
    virtual std::optional<std::string> save_dialog(const SaveDialogOptions& options) = 0;
    virtual void message_dialog(std::string_view title, std::string_view text, MessageKind kind) = 0;
    virtual bool confirm_dialog(std::string_view title, std::string_view text) = 0;
};

// What the window asks of the back end.
class Backend {
public:
    virtual ~Backend() = default;

    // Runs once, after the window exists and before the first call is delivered.
    virtual void setup(Shell& shell) = 0;

    // Takes over one call. Returns false for a name that no command bears; the shell then
    // answers "Command {} not found" itself. A true result means the call has been or will be
    // answered exactly once through its reply.
    virtual bool invoke(Invocation&& call) = 0;

    // The main window is being closed; the event loop ends after this returns.
    virtual void on_close_requested() = 0;
};

}  // namespace tarnwick::desktop
