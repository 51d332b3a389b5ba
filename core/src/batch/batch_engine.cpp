#include "tarnwick/batch/batch_engine.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "tarnwick/base/sync.hpp"
#include "tarnwick/platform/system_probe.hpp"

namespace tarnwick {
namespace {

// Each file of a batch takes tens of megabytes of buffers (decoded rows, the resized picture,
// the encoder's planes) and frees them when it ends. glibc gives large freed blocks back to
// the system (unmapping them, trimming the heap), and the next file faults the same amount in
// again, page by page, each page zeroed by the kernel: on a batch of 12 MP photos a few
// percent of the processor time. While batches run, freed blocks stay with the allocator for
// the next file; when the last one ends, glibc's defaults come back and the blocks are
// returned. The peak is hardly higher: the files in flight need that memory anyway.
CountedSwitch& keep_freed_memory() {
    static CountedSwitch keep(
        [] {
#ifdef __GLIBC__
            mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
            mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
        },
        [] {
#ifdef __GLIBC__
            mallopt(M_TRIM_THRESHOLD, 128 << 10);
            mallopt(M_MMAP_THRESHOLD, 128 << 10);
            malloc_trim(0);
#endif
        });
    return keep;
}

}  // namespace

std::size_t batch_pool_threads(std::size_t requested) {
    if (requested > 0) return requested;
    return usable_processor_count();
}

Result<BatchTotals> run_batch(std::size_t count, const std::function<Status(std::size_t)>& work,
                              const BatchOptions& options, BatchSink& sink) {
    const std::size_t threads = std::min(batch_pool_threads(options.threads), std::max<std::size_t>(count, 1));
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> succeeded{0}, failed{0}, started{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;

    auto cancelled = [&] { return is_cancelled(options.cancel); };

    // Each worker takes the next index until none is left or the flag is up, so items start
    // in order and a cancellation leaves exactly the tail unstarted.
    auto take_items = [&] {
        for (;;) {
            if (cancelled()) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            started.fetch_add(1, std::memory_order_relaxed);
            try {
                sink.item_started(i);
                Status outcome = work(i);
                (outcome.ok() ? succeeded : failed).fetch_add(1, std::memory_order_relaxed);
                sink.item_finished(i, outcome);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                return;
            }
        }
    };
    auto worker = [&](std::size_t index) {
        if (options.on_worker_start) options.on_worker_start(index);
        take_items();
        if (options.on_worker_end) options.on_worker_end(index);
    };

    const auto keep = keep_freed_memory().hold(count > 1);
    try {
        // The calling thread takes one slot; a pool larger than the machine's default needs
        // the process-wide limit raised for as long as it runs.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  std::max<std::size_t>(threads, tbb::global_control::active_value(
                                                                     tbb::global_control::max_allowed_parallelism)));
        tbb::task_arena arena(static_cast<int>(threads), /*reserved_for_masters=*/1);
        arena.execute([&] {
            tbb::task_group group;
            for (std::size_t t = 0; t < threads; ++t) group.run([&worker, t] { worker(t); });
            group.wait();
        });
    } catch (const std::exception& e) {
        return Error(e.what()).context("Failed to configure thread pool");
    }
    if (failure) std::rethrow_exception(failure);

    BatchTotals totals;
    totals.succeeded = succeeded.load();
    totals.failed = failed.load();
    totals.not_started = count - started.load();
    totals.cancelled = totals.not_started > 0;
    return totals;
}

}  // namespace tarnwick
