#pragma once
// Cancelling a model run while it is in progress. The runtime cannot be told about our
// cancel token, but it stops a run between two of its operators once the terminate flag of
// the run's options is set. One shared watcher thread polls the tokens of the runs in
// flight (a thread per run would cost more than the runs it guards) and sets that flag for
// every run whose token is raised. The thread sleeps while no cancellable run is in flight.

#include <cstddef>

#include "tarnwick/base/cancel.hpp"

struct OrtRunOptions;

namespace tarnwick::ort {

// How often the watcher looks at the tokens of the runs in flight.
inline constexpr int kRunWatchPeriodMs = 20;

// Registers one run for the life of the object. `options` must outlive it; after the
// destructor returns, the watcher no longer touches them.
class WatchedRun {
public:
    WatchedRun(OrtRunOptions* options, const CancelToken* cancel);
    ~WatchedRun();
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

private:
    OrtRunOptions* options_;
    const CancelToken* cancel_;
    bool terminated_ = false;
    friend struct RunWatcher;
};

// Runs registered at this moment (lets tests raise a token once a run is under way).
std::size_t watched_runs();

}  // namespace tarnwick::ort
