#pragma once
// The batch engine: runs one piece of work per item on a worker pool of its own (oneTBB),
// starts items in order, stops starting items once the cancel flag is raised, and reports
// every item's start and end through a sink. The work decides what an item is (a file to
// convert, a desktop batch entry); the sink decides what the outside sees (a console bar,
// progress events).
//
//   struct Sink : BatchSink { void item_finished(size_t i, const Status& s) override {...} };
//   auto totals = run_batch(files.size(), [&](size_t i) { return convert(files[i]); },
//                           {.threads = 8, .cancel = &token}, sink);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick {

class BatchSink {
public:
    virtual ~BatchSink() = default;
    // On the worker thread, just before the item's work begins.
    virtual void item_started(std::size_t /*index*/) {}
    // On the worker thread, as soon as the item's work has returned.
    virtual void item_finished(std::size_t /*index*/, const Status& /*outcome*/) {}
};

struct BatchOptions {
    // Worker threads; 0 lets the pool take its default (one per logical processor).
    std::size_t threads = 0;
    // Raised from any thread: items not yet started are skipped. Never lowered here.
    const CancelToken* cancel = nullptr;
    // Called on the thread of each pool worker (index 0..threads-1) before it takes its first
    // item, and again when it has stopped taking items; for instance to name the thread.
    std::function<void(std::size_t worker)> on_worker_start;
    std::function<void(std::size_t worker)> on_worker_end;
};

struct BatchTotals {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t not_started = 0;  // skipped because of the cancel flag
    bool cancelled = false;         // the flag was raised before the last item started
};

// Runs `work` for the indices 0..count-1 and waits for all started items. An item's error
// is counted and handed to the sink; it never stops the others. Fails only when the pool
// cannot be built ("Failed to configure thread pool", the pool's error as cause).
Result<BatchTotals> run_batch(std::size_t count, const std::function<Status(std::size_t)>& work,
                              const BatchOptions& options, BatchSink& sink);

// The threads a pool of `requested` threads gets (0: the default).
std::size_t batch_pool_threads(std::size_t requested);

}  // namespace tarnwick
