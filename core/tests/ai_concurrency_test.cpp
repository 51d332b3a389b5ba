// Several threads share one processor: runs of one model are serialised by its session's
// lock, everything else runs in parallel, and every caller gets its own correct result.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ai_test_support.hpp"

using namespace tarnwick;
using namespace twk_ai_test;

// Six threads make three rounds of three calls each, 54 in all, on one processor and one source
// image.
TEST(AIConcurrency, ParallelCallersGetTheSameResults) {
    auto p = shared_processor();
    ASSERT_TRUE(p && p->yolox_session() && p->face_session());
    Image8 img = canvas(700, 500);
    person(img, {100, 100, 120, 200});
    car(img, {400, 300, 200, 100});
    face(img, {130, 110, 50, 50});
    const vips::VImage source = image(img);
    // Reference results, taken before any thread starts, so they come from uncontended runs.
    auto objects = p->detect_objects(source, {});
    auto faces = p->detect_faces(source, std::nullopt);
    ASSERT_TRUE(objects.ok() && faces.ok());
    ASSERT_EQ(objects->size(), 2u);

    constexpr int kThreads = 6;
    // Each thread writes only its own slot, so the counters need no lock; the main thread reads
    // them after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                auto o = p->detect_objects(source, {});
                auto f = p->detect_faces(source, std::nullopt);
                auto crop = p->smart_crop(source);
                if (!o.ok() || *o != *objects) ++mismatches[t];
                if (!f.ok() || *f != *faces) ++mismatches[t];
                // The crop has no reference to compare with; only success and four bands are
                // checked.
                if (!crop.ok() || crop->bands() != 4) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
