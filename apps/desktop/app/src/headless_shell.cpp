/*
 * Plays the window's part towards a back end and turns replies into futures a test can wait on.
 * Each invocation carries a reply object holding a promise; whichever thread answers or drops that
 * reply fulfils it, and call() waits on the future with a limit. In the other direction the back
 * end's events are stored and its dialogs are answered from a queue scripted beforehand. attach()
 * has to come before the first call. One mutex guards events, title, script, dialog log and
 * double-answer count, while a second one serialises entry into the back end.
 */
#include "headless_shell.hpp"

#include "dispatch.hpp"

#include <atomic>
#include <stdexcept>

namespace tarnwick::desktop {
namespace {

// Answers a promise once; a second answer is counted as a fault; a reply dropped unanswered
// answers as the real shell does.
class PromiseReply final : public Reply {
public:
    PromiseReply(std::string command, std::promise<HeadlessShell::CallResult> promise,
                 std::shared_ptr<std::size_t> doubles, std::mutex* mutex)
        : command_(std::move(command)), promise_(std::move(promise)), doubles_(std::move(doubles)), mutex_(mutex) {}
    ~PromiseReply() override {
        // Without this a dropped reply would destroy an unfulfilled promise, and the waiting
        // future would throw broken_promise instead of yielding a failed CallResult.
        if (!answered_.exchange(true))
            promise_.set_value({true, false, "Command " + command_ + " was dropped without an answer"});
    }
    void ok(std::string json_text) override { answer(true, std::move(json_text)); }
    void fail(std::string message) override { answer(false, std::move(message)); }

private:
    void answer(bool ok, std::string text) {
        // The atomic exchange lets exactly one caller through, even when two threads answer
        // together: a second set_value would throw future_error. Later answers change only the
        // count, so the first text stands.
        if (answered_.exchange(true)) {
            std::lock_guard<std::mutex> lock(*mutex_);
            ++*doubles_;
            return;
        }
        promise_.set_value({true, ok, std::move(text)});
    }
    std::string command_;
    std::promise<HeadlessShell::CallResult> promise_;
    std::shared_ptr<std::size_t> doubles_;
    // Borrowed from the shell, unlike the shared counter, so the shell must outlive any reply that
    // could still be answered a second time.
    std::mutex* mutex_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void HeadlessShell::attach(Backend& backend) {
    // Stored before setup() runs, so a set-up step may already make calls. The back end is not
    // owned and must stay alive while calls are made.
    backend_ = &backend;
    backend.setup(*this);
}

std::future<HeadlessShell::CallResult> HeadlessShell::start_invocation(std::string command, std::string args_json,
                                                                      bool bytes_payload) {
    if (!backend_) throw std::logic_error("HeadlessShell: attach a back end first");
    std::promise<CallResult> promise;
    auto future = promise.get_future();
    Invocation inv;
    inv.command = command;
    inv.args_json = std::move(args_json);
    inv.bytes_payload = bytes_payload;
    inv.reply = std::make_unique<PromiseReply>(command, std::move(promise), double_answers_, &mutex_);
    bool handled;
    {
        // Kept apart from mutex_ so that the back end can emit events or open dialogs inside
        // invoke() without deadlocking. A nested call from the same thread inside invoke() would
        // block here, since the mutex is not recursive.
        std::lock_guard<std::mutex> lock(invoke_mutex_);
        handled = backend_->invoke(std::move(inv));
        // A name the back end does not know leaves the invocation with the shell, which
        // answers it.
        if (!handled && inv.reply) inv.reply->fail(command_not_found_text(command));
    }
    if (handled) return future;
    // get() empties the future, so the result, now marked as not handled, is handed back through a
    // fresh promise that is already fulfilled. The caller gets a ready future.
    CallResult r = future.get();
    r.handled = false;
    std::promise<CallResult> ready;
    ready.set_value(std::move(r));
    return ready.get_future();
}

std::future<HeadlessShell::CallResult> HeadlessShell::start(std::string_view command, std::string_view args_json) {
    return start_invocation(std::string(command), std::string(args_json), false);
}

namespace {
HeadlessShell::CallResult wait_answer(std::future<HeadlessShell::CallResult> f, std::string_view command,
                                      std::chrono::milliseconds timeout) {
    // A timeout only stops the waiting: the command keeps running, and its late answer goes into a
    // promise nobody reads. Dropping the future does not block, as it comes from a promise and not
    // from std::async.
    if (f.wait_for(timeout) != std::future_status::ready)
        return {true, false, "HeadlessShell: no answer to " + std::string(command) + " in time"};
    return f.get();
}
}  // namespace

HeadlessShell::CallResult HeadlessShell::call(std::string_view command, std::string_view args_json,
                                              std::chrono::milliseconds timeout) {
    return wait_answer(start(command, args_json), command, timeout);
}

HeadlessShell::CallResult HeadlessShell::call_bytes(std::string_view command, std::chrono::milliseconds timeout) {
    // The "{}" is only a filler; the bytes flag is what makes an argument lookup fail, so a
    // command without arguments still runs.
    return wait_answer(start_invocation(std::string(command), "{}", true), command, timeout);
}

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
    Event recorded{std::string(event), std::move(payload_json)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(recorded);
    }
    events_cv_.notify_all();
    // Called with the mutex released, so the hook may block or read events() and will find this
    // event there. A waiter in wait_for_events() can wake before the hook has run.
    if (emit_hook_) emit_hook_(recorded);
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<HeadlessShell::Event> HeadlessShell::events_named(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

void HeadlessShell::clear_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

bool HeadlessShell::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait and counts everything stored since the last
    // clear, so events emitted earlier count too. With a count of 0 it returns true at once.
    return events_cv_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.name == name) ++n;
        return n >= count;
    });
}

bool HeadlessShell::has_window(std::string_view label) const { return has_window_ && label == "main"; }

bool HeadlessShell::set_title(std::string_view label, std::string_view title) {
    if (!has_window(label)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    title_ = std::string(title);
    return true;
}

std::optional<std::string> HeadlessShell::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
}

void HeadlessShell::script_open(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The variant index has to match the std::get in the dialog of the same kind: 0 open, 1 save,
    // 2 message, 3 confirm.
    script_.push_back({"open", Answer(std::in_place_index<0>, std::move(paths))});
}
void HeadlessShell::script_save(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({"save", Answer(std::in_place_index<1>, std::move(path))});
}
void HeadlessShell::script_message() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({"message", Answer(std::in_place_index<2>)});
}
void HeadlessShell::script_confirm(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({"confirm", Answer(std::in_place_index<3>, answer)});
}

std::vector<HeadlessShell::DialogCall> HeadlessShell::dialog_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialog_calls_;
}

std::size_t HeadlessShell::unused_dialog_answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

std::size_t HeadlessShell::double_answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *double_answers_;
}

HeadlessShell::Scripted HeadlessShell::take_answer(std::string_view kind, std::string_view title) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the front of the queue is considered, so dialogs must come in scripted order. With
    // "confirm" queued first, a save dialog titled "Export" throws: unscripted save dialog
    // "Export" (next scripted: confirm). The queue is left as it was, and the answer still counts
    // as unused.
    if (script_.empty() || script_.front().kind != kind)
        throw std::runtime_error("unscripted " + std::string(kind) + " dialog \"" + std::string(title) + "\"" +
                                 (script_.empty() ? std::string() : " (next scripted: " + script_.front().kind + ")"));
    Scripted s = std::move(script_.front());
    script_.pop_front();
    return s;
}

std::vector<std::string> HeadlessShell::open_dialog(const OpenDialogOptions& options) {
    {
        // Logged in a scope of its own because take_answer() locks the same non-recursive mutex.
        // Logging first means a dialog that then throws as unscripted still shows up in
        // dialog_calls().
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_calls_.push_back({"open", options.title, {}});
    }
    return std::get<0>(take_answer("open", options.title).answer);
}

std::optional<std::string> HeadlessShell::save_dialog(const SaveDialogOptions& options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_calls_.push_back({"save", options.title, {}});
    }
    return std::get<1>(take_answer("save", options.title).answer);
}

void HeadlessShell::message_dialog(std::string_view title, std::string_view text, MessageKind) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_calls_.push_back({"message", std::string(title), std::string(text)});
    }
    // There is no value to return, but one scripted "message" entry is still used up, and a
    // missing one throws.
    take_answer("message", title);
}

bool HeadlessShell::confirm_dialog(std::string_view title, std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_calls_.push_back({"confirm", std::string(title), std::string(text)});
    }
    return std::get<3>(take_answer("confirm", title).answer);
}

}  // namespace tarnwick::desktop
