#include <gtest/gtest.h>
#include <fmt/format.h>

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
