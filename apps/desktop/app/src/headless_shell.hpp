#pragma once
// A shell without a window, for tests: it plays the event loop's part (calls arrive on the
// caller's thread, one at a time), records every event in the order it was emitted, and answers
// dialogs only from a script. A dialog that nothing scripted throws, so the command fails with
// "unscripted ... dialog" instead of carrying on with a made-up answer.

#include "shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::desktop {

class HeadlessShell final : public Shell {
public:
    struct Event {
        std::string name;
        std::string payload;  // compact JSON
        bool operator==(const Event&) const = default;
    };

    // How one call ended. `handled` is false when the back end did not know the name; the
    // shell then answered "Command {} not found" itself, as the real window does.
    struct CallResult {
        bool handled = true;
        bool ok = false;
        std::string text;  // the success JSON text, or the failure message
    };

    // Dialog calls as the back end made them, for tests that check what was asked.
    struct DialogCall {
        std::string kind;  // "open", "save", "message", "confirm"
        std::string title;
        std::string text;  // the message of "message" and "confirm"
    };

    HeadlessShell() = default;

    // Runs the back end's set-up step, as the window does once it exists.
    void attach(Backend& backend);

    // One call from the "page": invoked on this thread, then waits for the answer.
    CallResult call(std::string_view command, std::string_view args_json = "{}",
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    CallResult call_bytes(std::string_view command, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Invokes now and returns at once; the future gives the answer.
    std::future<CallResult> start(std::string_view command, std::string_view args_json = "{}");

    // Events.
    void emit(std::string_view event, std::string payload_json) override;
    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    void clear_events();
    // Waits until at least `count` events of that name were emitted.
    bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);
    // Called with every event once it is recorded, on the emitting thread (so a test can hold
    // a command at a known point). Set it before the calls it watches start.
    void on_emit(std::function<void(const Event&)> hook) { emit_hook_ = std::move(hook); }

    // Window "main".
    void set_has_window(bool present) { has_window_ = present; }
    bool has_window(std::string_view label) const override;
    bool set_title(std::string_view label, std::string_view title) override;
    std::optional<std::string> title() const;

    // Scripted dialog answers, used first in, first out, each by the dialog of its kind.
    void script_open(std::vector<std::string> paths);  // empty: cancelled
    void script_save(std::optional<std::string> path);  // none: cancelled
    void script_message();
    void script_confirm(bool answer);
    std::vector<DialogCall> dialog_calls() const;
    // Answers scripted but never asked for.
    std::size_t unused_dialog_answers() const;

    std::vector<std::string> open_dialog(const OpenDialogOptions& options) override;
    std::optional<std::string> save_dialog(const SaveDialogOptions& options) override;
    void message_dialog(std::string_view title, std::string_view text, MessageKind kind) override;
    bool confirm_dialog(std::string_view title, std::string_view text) override;

    // Replies answered more than once (a fault of the back end; must stay 0).
    std::size_t double_answers() const;

private:
    std::function<void(const Event&)> emit_hook_;
    using Answer = std::variant<std::vector<std::string>, std::optional<std::string>, std::monostate, bool>;
    struct Scripted {
        std::string kind;
        Answer answer;
    };
    Scripted take_answer(std::string_view kind, std::string_view title);
    std::future<CallResult> start_invocation(std::string command, std::string args_json, bool bytes_payload);

    Backend* backend_ = nullptr;
    std::mutex invoke_mutex_;  // calls reach the back end one at a time, as on the event loop
    mutable std::mutex mutex_;
    std::condition_variable events_cv_;
    std::vector<Event> events_;
    bool has_window_ = true;
    std::optional<std::string> title_;
    std::deque<Scripted> script_;
    std::vector<DialogCall> dialog_calls_;
    std::shared_ptr<std::size_t> double_answers_ = std::make_shared<std::size_t>(0);
};

}  // namespace tarnwick::desktop
