#include "convert/size_plan.hpp"

#include <gtest/gtest.h>

#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using testutil::EventCapture;

TEST(SizePlan, RulesFromTheTable) {
    struct Case {
        uint32_t w0, h0, orientation;
        std::optional<uint32_t> tw, th, mw, mh;
        uint32_t width, height;      // upright output
        uint32_t resize_w, resize_h;  // in the stored orientation
        int shrink;
    };
    const Case cases[] = {
        // target width or height alone keeps the aspect ratio; both give exactly the box
        {1000, 750, 1, 500, {}, {}, {}, 500, 375, 500, 375, 2},
        // the box is the output, never a fit into it that comes out short of the side asked
        // for (a fit into 1001x33 would give 990x33)
        {3000, 100, 1, 1001, {}, {}, {}, 1001, 33, 1001, 33, 2},
        {1000, 750, 1, {}, 300, {}, {}, 400, 300, 400, 300, 2},
        {1000, 750, 1, 500, 500, {}, {}, 500, 500, 500, 500, 1},
        // a maximum never enlarges; each side truncates
        {1000, 750, 1, {}, {}, 2000, {}, 1000, 750, 1000, 750, 1},
        {1000, 750, 1, {}, {}, 333, {}, 333, 249, 333, 249, 2},
        {1920, 1280, 1, {}, {}, 1600, {}, 1600, 1066, 1600, 1066, 1},
        {1280, 1920, 1, {}, {}, {}, 1600, 1066, 1600, 1066, 1600, 1},
        {1000, 750, 1, {}, {}, 400, 150, 200, 150, 200, 150, 2},
        {1000, 750, 1, {}, {}, {}, 600, 800, 600, 800, 600, 1},
        // the target applies first, then the maximum
        {1000, 750, 1, 2000, {}, 1000, {}, 1000, 750, 1000, 750, 1},
        {1000, 750, 1, 1000, 750, {}, {}, 1000, 750, 1000, 750, 1},
        // orientations 5..8 swap the sides before the rules; the resize stays stored-side
        {1000, 750, 6, 300, {}, {}, {}, 300, 400, 400, 300, 2},
        {1000, 750, 8, {}, {}, 600, {}, 600, 800, 800, 600, 1},
        {1000, 750, 3, 500, {}, {}, {}, 500, 375, 500, 375, 2},
        // shrink-on-load: half size from half the size down; 1/4 and 1/8 leave the final
        // filter at least a 1.5 reduction
        {4000, 3000, 1, {}, {}, 500, {}, 500, 375, 500, 375, 4},
        {4000, 3000, 1, {}, {}, 2000, {}, 2000, 1500, 2000, 1500, 2},
        {4000, 3000, 1, {}, {}, 1920, {}, 1920, 1440, 1920, 1440, 2},
        {4000, 3000, 1, {}, {}, 2100, {}, 2100, 1575, 2100, 1575, 1},
        {4000, 3000, 1, {}, {}, 1300, {}, 1300, 975, 1300, 975, 2},
        {4000, 3000, 1, {}, {}, 700, {}, 700, 525, 700, 525, 2},
        {8000, 6000, 6, 300, {}, {}, {}, 300, 400, 400, 300, 8},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.w0 << "x" << k.h0 << " o" << k.orientation << " -> " << k.width << "x"
                                          << k.height);
        ConversionConfig c;
        c.target_width = k.tw;
        c.target_height = k.th;
        c.max_width = k.mw;
        c.max_height = k.mh;
        auto p = detail::plan_size(c, k.w0, k.h0, k.orientation, 3);
        ASSERT_TRUE(p.ok()) << p.error().full();
        EXPECT_EQ(p->width, k.width);
        EXPECT_EQ(p->height, k.height);
        EXPECT_EQ(p->resize_w, k.resize_w);
        EXPECT_EQ(p->resize_h, k.resize_h);
        EXPECT_EQ(p->shrink, k.shrink);
    }
}

TEST(SizePlan, ImpossibleSizesAreRefused) {
    ConversionConfig c;
    c.max_width = 100;
    auto thin = detail::plan_size(c, 1000, 1, 1, 3);
    ASSERT_FALSE(thin.ok());
    EXPECT_EQ(thin.error().chain(),
              (std::vector<std::string>{"Resize operation failed", "Calculated invalid target dimensions: 100x0"}));
    ConversionConfig huge;
    huge.target_width = 20000;
    huge.target_height = 20000;
    auto big = detail::plan_size(huge, 10, 10, 1, 4);  // 1.6 GB of RGBA
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "Resize operation failed");
    EXPECT_TRUE(detail::plan_size(huge, 10, 10, 1, 1).ok());  // 400 MB of gray fits
}

TEST(SizePlan, EventsFollowTheRulesThatApplied) {
    ConversionConfig c;
    c.target_width = 500;
    c.max_width = 2000;
    auto p = detail::plan_size(c, 1000, 750, 1, 3);
    ASSERT_TRUE(p.ok());
    EventCapture events;
    detail::log_size_plan(*p);
    EXPECT_EQ(events.messages(), (std::vector<std::string>{"Target resize from 1000x750 to 500x375",
                                                           "Target resized to: 500x375",
                                                           "No resize needed - using original dimensions",
                                                           "Constraint resized to: 500x375"}));
}

}  // namespace
}  // namespace tarnwick
