#include "dispatch.hpp"

#include "logging/app_log_target.hpp"

#include "tarnwick/record/json_text.hpp"
#include "tarnwick/platform/system_probe.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tarnwick::desktop {

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<const nlohmann::json*> CallArgs::lookup(std::string_view key) {
    if (bytes_)
        return Error(invalid_args_text(key, command_,
                                       "command " + command_ + " expected a value for key " + std::string(key) +
                                           " but the IPC call used a bytes payload"));
    if (!parsed_) {
        parsed_ = true;
        // The core's strict reader: depth-limited, UTF-8 checked; a repeated key keeps its
        // last value and the tree holds the members in ascending byte order of their keys.
        rec::JsonTextSource src(text_);
        nlohmann::json tree;
        Status st = rec::read_any(src, tree);
        if (st.ok()) st = src.finish();
        if (!st.ok()) parse_error_ = st.error().message();
        else tree_ = std::move(tree);
        std::string().swap(text_);
    }
    if (parse_error_) return Error(invalid_args_text(key, command_, *parse_error_));
    if (!tree_.is_object()) return static_cast<const nlohmann::json*>(nullptr);
    auto it = tree_.find(key);
    if (it == tree_.end()) return static_cast<const nlohmann::json*>(nullptr);
    return &*it;
}

void CommandTable::insert(Entry entry) {
    std::string name = entry.name;
    auto [it, inserted] = entries_.emplace(name, std::move(entry));
    (void)it;
    if (!inserted) throw std::logic_error("command registered twice: " + name);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, e] : entries_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json CommandTable::describe() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& name : names()) {
        const Entry& e = entries_.find(name)->second;
        nlohmann::json args = nlohmann::json::array();
        for (const auto& a : e.args) args.push_back({{"key", a.key}, {"required", a.required}, {"shape", a.shape}});
        out[name] = {{"kind", e.kind == CommandKind::Sync ? "sync" : "async"}, {"args", std::move(args)}};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Workers started on demand: a job runs at once on an idle worker, or on a new one while fewer
// than `max_workers` exist; past that it waits for the next free worker. A worker stays once
// started: the lane's peak is the few dialogs and scans that can be under way at one time.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t max_workers) : max_(std::max<std::size_t>(1, max_workers)) {}
    ~GrowingPool() {
        stop();
        join();
    }
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;

    // Takes a move-only callable (a call owns its reply).
    template <class F>
    void post(F job) {
        push(std::make_unique<Job<F>>(std::move(job)));
    }

    // Drops the jobs not yet started; running ones finish.
    void stop() {
        std::deque<std::unique_ptr<JobBase>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
    }

    void join() {
        for (auto& w : workers_)
            if (w.joinable()) w.join();
    }

private:
    struct JobBase {
        virtual ~JobBase() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Job final : JobBase {
        explicit Job(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    void push(std::unique_ptr<JobBase> job) {
        std::unique_lock lock(mutex_);
        if (stopped_) return;  // dropped, as a stopped pool drops what is queued
        queue_.push_back(std::move(job));
        // Each idle worker takes one queued job; the jobs beyond them get a worker of their own.
        if (queue_.size() > idle_ && workers_.size() < max_) {
            try {
                workers_.emplace_back([this] { work(); });
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the job waits for a busy worker; with none at all it is
                // refused (its reply answers that it was dropped).
                if (workers_.empty()) {
                    job = std::move(queue_.back());
                    queue_.pop_back();
                    lock.unlock();
                    throw;
                }
            }
        }
        wake_.notify_one();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            --idle_;
            if (stopped_) return;
            std::unique_ptr<JobBase> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job->run();
            job.reset();  // the call's last traces go before the next one starts
            lock.lock();
        }
    }

    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<JobBase>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

}  // namespace

class Dispatcher final : public Backend {
public:
    Dispatcher(CommandTable table, StateRegistry state, std::size_t long_workers)
        : table_(std::move(table)),
          state_(std::move(state)),
          serial_(1),
          prompt_(kMaxPromptWorkers),
          long_(long_workers) {}

    ~Dispatcher() override {
        // Calls not yet started are dropped (their replies answer for themselves); running
        // ones are told and waited for.
        closing_.store(true, std::memory_order_release);
        for (const auto& hook : table_.stop_hooks()) {
            try {
                hook(state_);
            } catch (...) {
                // A hook that fails must not keep the back end from stopping.
            }
        }
        serial_.stop();
        prompt_.stop();
        long_.stop();
        serial_.join();
        prompt_.join();
        long_.join();
    }

    void setup(Shell& shell) override {
        shell_ = &shell;
        for (const auto& hook : table_.setup_hooks()) hook(shell, state_);
    }

    bool invoke(Invocation&& call) override {
        const CommandTable::Entry* entry = table_.find(call.command);
        if (!entry) return false;
        if (call.args_json.size() > kMaxArgsBytes) {
            call.reply->fail("Command " + call.command + " refused: its arguments take " +
                             std::to_string(call.args_json.size()) + " bytes, more than the " +
                             std::to_string(kMaxArgsBytes) + " bytes allowed");
            return true;
        }
        auto job = [this, entry, call = std::move(call)]() mutable { run(*entry, call); };
        switch (entry->kind) {
            case CommandKind::Sync: asio::post(serial_, std::move(job)); break;
            case CommandKind::Async: prompt_.post(std::move(job)); break;
            case CommandKind::Long: asio::post(long_, std::move(job)); break;
        }
        return true;
    }

    void on_close_requested() override {
        for (const auto& hook : table_.close_hooks()) hook(state_);
    }

private:
    void run(const CommandTable::Entry& entry, Invocation& call) {
        Outcome out;
        try {
            if (!shell_) throw std::logic_error("the back end was called before its set-up");
            CallArgs args(call.command, std::move(call.args_json), call.bytes_payload);
            CommandContext ctx(entry.name, *shell_, state_, &closing_);
            out = entry.run(args, ctx);
        } catch (const std::exception& e) {
            out = {false, "Command " + entry.name + " failed: " + e.what()};
        } catch (...) {
            out = {false, "Command " + entry.name + " failed: unknown error"};
        }
        // A failure once the window is closing (most often "Cancelled") has no page left to
        // show it: the session log keeps what the close cut short.
        if (!out.ok && closing_.load(std::memory_order_acquire))
            TWK_LOG(Warn, kAppLog, "Command {} ended by the closing window: {}", entry.name, out.text);
        if (out.ok) call.reply->ok(std::move(out.text));
        else call.reply->fail(std::move(out.text));
        call.reply.reset();
    }

    CommandTable table_;
    StateRegistry state_;
    Shell* shell_ = nullptr;
    std::atomic<bool> closing_{false};
    asio::thread_pool serial_;
    GrowingPool prompt_;
    asio::thread_pool long_;
};

std::unique_ptr<Backend> make_dispatcher(CommandTable table, StateRegistry state, std::size_t long_workers) {
    if (long_workers == 0)
        long_workers = std::max<std::size_t>(4, usable_processor_count());
    return std::make_unique<Dispatcher>(std::move(table), std::move(state), long_workers);
}

}  // namespace tarnwick::desktop
