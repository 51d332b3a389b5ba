#include "ai/run_watch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/ort_api.hpp"
#include "tarnwick/logging/log.hpp"

namespace tarnwick::ort {

struct RunWatcher {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<WatchedRun*> runs;
    bool started = false;

    // Never destroyed: the detached thread may still wait on it while the process exits.
    static RunWatcher& instance() {
        static RunWatcher* watcher = new RunWatcher;
        return *watcher;
    }

    void add(WatchedRun* run) {
        std::lock_guard lock(mutex);
        runs.push_back(run);
        if (!started) {
            std::thread([this] { loop(); }).detach();
            started = true;
        }
        wake.notify_one();
    }

    // Once this returns the watcher holds no pointer to the run or its options.
    void remove(WatchedRun* run) {
        std::lock_guard lock(mutex);
        runs.erase(std::remove(runs.begin(), runs.end(), run), runs.end());
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !runs.empty(); });
            for (WatchedRun* run : runs) {
                if (run->terminated_ || !is_cancelled(run->cancel_)) continue;
                // Under the lock, so the options cannot be released meanwhile.
                Status st(api()->RunOptionsSetTerminate()(run->options_));
                if (!st.ok())
                    TWK_LOG(Warn, "tarnwick_core::ai", "AI: cannot stop a model run: {}", st.message());
                run->terminated_ = true;
            }
            wake.wait_for(lock, std::chrono::milliseconds(kRunWatchPeriodMs));
        }
    }
};

WatchedRun::WatchedRun(OrtRunOptions* options, const CancelToken* cancel) : options_(options), cancel_(cancel) {
    RunWatcher::instance().add(this);
}

WatchedRun::~WatchedRun() { RunWatcher::instance().remove(this); }

std::size_t watched_runs() {
    RunWatcher& watcher = RunWatcher::instance();
    std::lock_guard lock(watcher.mutex);
    return watcher.runs.size();
}

}  // namespace tarnwick::ort
