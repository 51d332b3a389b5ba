/*
 * Runs run_batch with small lambdas as work items and checks its totals, its thread limit,
 * cancellation and the worker hooks. Items run on several threads at once, so what they record
 * goes through atomics or a mutex, and the tests read it back after run_batch has returned. Exact
 * counts are expected where the outcome is fixed, and bounds where it depends on timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarnwick/batch/batch_engine.hpp"

using namespace tarnwick;

namespace {

// Keeps the order of start and finish notices. Notices can come from different workers, so one
// mutex guards both lists; the tests read them unlocked once the run is over.
struct RecordingSink : BatchSink {
    std::mutex m;
    std::vector<std::size_t> started;
    std::vector<std::pair<std::size_t, bool>> finished;
    void item_started(std::size_t i) override {
        std::lock_guard l(m);
        started.push_back(i);
    }
    void item_finished(std::size_t i, const Status& s) override {
        std::lock_guard l(m);
        finished.emplace_back(i, s.ok());
    }
};

}  // namespace

TEST(BatchEngine, RunsEveryItemOnceAndCountsFailuresWithoutStopping) {
    RecordingSink sink;
    // Atomics can be neither copied nor moved, so the vector is built at its final size and never
    // grows.
    std::vector<std::atomic<int>> runs(50);
    auto totals = run_batch(
        runs.size(),
        [&](std::size_t i) -> Status {
            runs[i]++;
            if (i % 7 == 3) return Error("bad item");
            return {};
        },
        {.threads = 4}, sink);
    ASSERT_TRUE(totals.ok());
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_EQ(totals->failed, 7u);  // 3, 10, 17, 24, 31, 38, 45
    EXPECT_EQ(totals->succeeded, 43u);
    EXPECT_EQ(totals->not_started, 0u);
    EXPECT_FALSE(totals->cancelled);
    EXPECT_EQ(sink.started.size(), 50u);
    ASSERT_EQ(sink.finished.size(), 50u);
    for (auto [i, ok] : sink.finished) EXPECT_EQ(ok, i % 7 != 3) << i;
}

TEST(BatchEngine, UsesAtMostTheRequestedThreads) {
    RecordingSink sink;
    std::atomic<int> running{0}, peak{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    auto totals = run_batch(
        40,
        [&](std::size_t) -> Status {
            int now = ++running;
            int p = peak.load();
            // Raises peak to now unless another thread has already stored as much. A failed
            // exchange reloads p, so the loop tests the newer value.
            while (now > p && !peak.compare_exchange_weak(p, now)) {}
            {
                std::lock_guard l(ids_mutex);
                ids.insert(std::this_thread::get_id());
            }
            // Holds each item open long enough for items to overlap; otherwise a pool with too
            // many threads could still show a low peak.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            return {};
        },
        {.threads = 3}, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_LE(peak.load(), 3);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_EQ(totals->succeeded, 40u);
}

TEST(BatchEngine, CancelStopsNewItemsAndLetsRunningOnesFinish) {
    RecordingSink sink;
    CancelToken cancel;
    std::atomic<int> finished_work{0};
    auto totals = run_batch(
        100,
        [&](std::size_t i) -> Status {
            if (i == 5) cancel.request();  // raised while items 0..5 run
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished_work;
            return {};
        },
        {.threads = 2, .cancel = &cancel}, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_TRUE(totals->cancelled);
    EXPECT_EQ(totals->succeeded, static_cast<std::uint64_t>(finished_work.load()));
    // No item here fails, so each of the 100 has either succeeded or never started.
    EXPECT_EQ(totals->succeeded + totals->not_started, 100u);
    // Items start in order, so once item 5 raises the flag items 0 to 5 have all started, and
    // started items are allowed to finish: at least six.
    EXPECT_GE(totals->succeeded, 6u);
    EXPECT_LE(totals->succeeded, 8u);  // at most one more item per worker after the flag
    // Items start in order: what ran is a prefix.
    std::vector<std::size_t> started = sink.started;
    std::sort(started.begin(), started.end());
    for (std::size_t k = 0; k < started.size(); ++k) EXPECT_EQ(started[k], k);
}

TEST(BatchEngine, RaisedFlagStartsNothing) {
    RecordingSink sink;
    CancelToken cancel;
    cancel.request();
    auto totals = run_batch(
        10, [&](std::size_t) -> Status { return {}; }, {.threads = 2, .cancel = &cancel}, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(totals->not_started, 10u);
    EXPECT_TRUE(sink.started.empty());
}

TEST(BatchEngine, WorkerHooksRunOncePerWorkerOnItsOwnThread) {
    RecordingSink sink;
    std::mutex m;
    std::vector<std::pair<std::size_t, std::thread::id>> starts, ends;
    std::set<std::thread::id> item_threads;
    BatchOptions options;
    options.threads = 3;
    options.on_worker_start = [&](std::size_t w) {
        std::lock_guard l(m);
        starts.emplace_back(w, std::this_thread::get_id());
    };
    options.on_worker_end = [&](std::size_t w) {
        std::lock_guard l(m);
        ends.emplace_back(w, std::this_thread::get_id());
    };
    auto totals = run_batch(
        12,
        [&](std::size_t) -> Status {
            std::lock_guard l(m);
            item_threads.insert(std::this_thread::get_id());
            return {};
        },
        options, sink);
    ASSERT_TRUE(totals.ok());
    // Workers reach their hooks in no fixed order. Sorting by worker number lets the two lists be
    // compared pair by pair, number and thread together.
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts, ends) << "each worker ends on the thread it started on";
    for (std::size_t w = 0; w < 3; ++w) EXPECT_EQ(starts[w].first, w);
    // Only this direction is checked, since a quick worker may take all the items and leave
    // another with none.
    for (auto id : item_threads)
        EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [&](auto& s) { return s.second == id; }));
}
