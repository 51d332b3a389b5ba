#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tarnwick/base/sync.hpp"

using tarnwick::PoisonMutex;

TEST(PoisonMutex, LockGivesAccessAndReleases) {
    PoisonMutex<int> m(41);
    {
        auto g = m.lock();
        ASSERT_TRUE(g.ok());
        **g += 1;
    }
    auto g = m.lock();  // would deadlock if the first guard had not released
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(**g, 42);
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, ExceptionWhileHeldPoisons) {
    PoisonMutex<std::vector<int>> m;
    EXPECT_THROW(
        {
            auto g = m.lock();
            ASSERT_TRUE(g.ok());
            (*g)->push_back(1);
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(m.is_poisoned());
    auto again = m.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
    EXPECT_EQ(fmt::format("Lock error: {}", again.error().message()),
              "Lock error: poisoned lock: another task failed inside");
    // The failed lock() released the mutex: recovery can still get in.
    auto g = m.lock_ignoring_poison();
    EXPECT_EQ(g->size(), 1u);
}

TEST(PoisonMutex, GuardTakenDuringUnwindingPoisonsOnlyOnNewFailure) {
    // A guard created inside a destructor that runs while another exception unwinds must
    // not poison the mutex when its own scope ends normally.
    PoisonMutex<> m;
    struct Cleanup {
        PoisonMutex<>* m;
        ~Cleanup() {
            auto g = m->lock();
            EXPECT_TRUE(g.ok());
        }
    };
    EXPECT_THROW(
        {
            Cleanup c{&m};
            throw std::runtime_error("elsewhere");
        },
        std::runtime_error);
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, ExplicitPoisonAndClear) {
    PoisonMutex<> m;
    {
        auto g = m.lock();
        ASSERT_TRUE(g.ok());
        g->poison();
    }
    EXPECT_FALSE(m.lock().ok());
    m.clear_poison();
    EXPECT_TRUE(m.lock().ok());
}

TEST(PoisonMutex, SerialisesThreads) {
    PoisonMutex<long> m(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                auto g = m.lock();
                ++**g;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(**m.lock(), 40000);
}

namespace {

// A switch whose actions count themselves and keep a flag the holders can look at.
struct CountedState {
    std::atomic<int> sets{0};
    std::atomic<int> restores{0};
    std::atomic<bool> on{false};
    tarnwick::CountedSwitch sw{[this] {
                                   sets.fetch_add(1);
                                   on.store(true);
                               },
                               [this] {
                                   restores.fetch_add(1);
                                   on.store(false);
                               }};
};

}  // namespace

TEST(CountedSwitch, NestedHoldersSetOnceAndRestoreAfterTheLast) {
    CountedState s;
    {
        const auto unwanted = s.sw.hold(false);
        EXPECT_EQ(s.sets, 0) << "a holder that does not want the setting makes nothing";
    }
    EXPECT_EQ(s.restores, 0);
    {
        const auto outer = s.sw.hold();
        EXPECT_TRUE(s.on);
        {
            const auto inner = s.sw.hold();
            const auto unwanted = s.sw.hold(false);
        }
        EXPECT_TRUE(s.on) << "the outer holder still wants it";
        EXPECT_EQ(s.restores, 0);
        auto moved = [&] { return s.sw.hold(); }();
        auto taken = std::move(moved);
    }
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.sets, 1);
    EXPECT_EQ(s.restores, 1);
    // Made again by the next run after a restore.
    { const auto again = s.sw.hold(); }
    EXPECT_EQ(s.sets, 2);
    EXPECT_EQ(s.restores, 2);
}

TEST(CountedSwitch, ConcurrentHoldersShareOneSetting) {
    constexpr int kThreads = 8;
    CountedState s;
    // Every thread holds at once: one setting, one restore after the last has let go.
    std::latch all_holding(kThreads);
    std::atomic<int> off_while_held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            const auto held = s.sw.hold();
            all_holding.arrive_and_wait();
            if (!s.on) off_while_held.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.sets, 1);
    EXPECT_EQ(s.restores, 1);
    EXPECT_FALSE(s.on);
    EXPECT_EQ(off_while_held, 0);

    // Holders coming and going: the setting is in place for every holder, and each restore
    // follows its own setting.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const auto held = s.sw.hold();
                if (!s.on) off_while_held.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(off_while_held, 0);
    EXPECT_EQ(s.sets, s.restores);
    EXPECT_FALSE(s.on);
}
