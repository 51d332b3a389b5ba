/*
 * Checks apply_watermark end to end: each mark is written as a real PNG, named by path in a
 * WatermarkConfig, and drawn into an in-memory base image that is changed in place. The settings
 * are validated first, then the mark is loaded, scaled to a percentage of the base width if asked,
 * shrunk if it is still larger than the base, positioned and blended. Placement is checked through
 * both the emitted messages and single pixels at the mark's edges. The last test covers the JSON
 * forms of the configuration.
 */
#include "tarnwick/convert/watermark.hpp"

#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

// Writes a w x h PNG of one colour into its own scratch directory. The configuration holds only
// the path, so the file must still exist when apply_watermark runs.
struct MarkFile {
    Scratch dir;
    fs::path path;
    MarkFile(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
        std::vector<uint8_t> raw;
        for (uint32_t i = 0; i < w * h; ++i) raw.insert(raw.end(), px.begin(), px.end());
        path = dir / "mark.png";
        // PNG is lossless, so the mark is read back with exactly these values, which the exact
        // blend results below depend on.
        write_bytes(path, *img::encode_png(img::from_rgba8(raw.data(), w, h)));
    }
};

img::Image solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < w * h; ++i) raw.insert(raw.end(), px.begin(), px.end());
    return img::from_rgba8(raw.data(), w, h);
}

TEST(Watermark, ValidationAndScalingErrors) {
    MarkFile square(10, 10, {0, 0, 0, 255});
    MarkFile wide(1000, 10, {0, 0, 0, 255});
    struct Case { WatermarkConfig config; uint32_t base_w; std::string outer, cause; };
    // An empty scale means the mark keeps its own size. The last two cases pass validation and
    // fail in the arithmetic: 1 % of 99 is 0.99, cut to 0, and 10 % of 50 makes the 1000 x 10 mark
    // 5 wide and 0.05 high, also cut to 0.
    const Case cases[] = {
        {{square.path.string(), WatermarkAnchor::Center, 101, {}}, 100,
         "Watermark configuration validation failed", "Watermark opacity must be 0-100, got: 101"},
        {{square.path.string(), WatermarkAnchor::Center, 50, 0}, 100,
         "Watermark configuration validation failed", "Watermark scale must be 1-100%, got: 0"},
        {{square.path.string(), WatermarkAnchor::Center, 50, 101}, 100,
         "Watermark configuration validation failed", "Watermark scale must be 1-100%, got: 101"},
        {{(square.dir / "none.png").string(), WatermarkAnchor::Center, 50, {}}, 100,
         "Watermark configuration validation failed", "Watermark image not found: " + (square.dir / "none.png").string()},
        {{square.dir.dir.path().string(), WatermarkAnchor::Center, 50, {}}, 100,
         "Watermark configuration validation failed", "Watermark path is not a file: " + square.dir.dir.path().string()},
        {{square.path.string(), WatermarkAnchor::Center, 50, 1}, 99, "Failed to scale watermark", "Calculated watermark width is 0"},
        {{wide.path.string(), WatermarkAnchor::Center, 50, 10}, 50, "Failed to scale watermark", "Calculated watermark height is 0"},
    };
    for (const auto& c : cases) {
        img::Image base = solid(c.base_w, 20, {200, 200, 200, 255});
        const auto before = img::to_rgba8(base);
        auto st = apply_watermark(base, c.config);
        ASSERT_FALSE(st.ok()) << c.cause;
        // The chain runs from the outer context to the cause.
        EXPECT_EQ(st.error().chain(), (std::vector<std::string>{c.outer, c.cause}));
        // A failed call must leave the base exactly as it was.
        EXPECT_EQ(img::to_rgba8(base), before);
    }
    // An undecodable mark.
    write_bytes(square.dir / "broken.png", {1, 2, 3});
    // The broken file exists and is a regular file, so it passes validation and fails only on
    // loading.
    img::Image base = solid(20, 20, {0, 0, 0, 255});
    auto st = apply_watermark(base, {(square.dir / "broken.png").string(), WatermarkAnchor::Center, 50, {}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to load watermark: " + (square.dir / "broken.png").string());
    // Only the presence of a deeper cause is required, because its wording comes from the decoder.
    EXPECT_GE(st.error().chain().size(), 2u);
}

TEST(Watermark, BlendTruncatesAndSkipsFaintPixels) {
    struct Case { std::array<uint8_t, 4> mark; uint8_t opacity; uint8_t want; };
    const Case cases[] = {
        {{101, 101, 101, 255}, 50, 150},  // 150.5 truncated
        {{101, 101, 101, 255}, 0, 200},   // opacity 0: untouched
        {{0, 0, 0, 2}, 100, 200},         // a = 0.0078: skipped
        {{0, 0, 0, 3}, 100, 197},         // a = 0.0118: blended
    };
    // The effective alpha is the mark's alpha times the opacity. For the last case, 3 / 255 =
    // 0.0118 and 200 * (1 - 0.0118) = 197.6, cut to 197. The skip threshold therefore lies between
    // 0.0078 and 0.0118.
    for (const auto& c : cases) {
        MarkFile mark(1, 1, c.mark);
        // The margin is a tenth of each side in whole pixels, so 9 / 10 = 0 puts the mark at (0,
        // 0).
        img::Image base = solid(9, 9, {200, 200, 200, 255});  // 9 wide: margins 0
        ASSERT_TRUE(apply_watermark(base, {mark.path.string(), WatermarkAnchor::TopLeft, c.opacity, {}}).ok());
        // The casts make the failure text show numbers; a uint8_t would print as a character.
        EXPECT_EQ(pixel(base, 0, 0)[0], c.want) << int(c.mark[3]) << " @ " << int(c.opacity);
        EXPECT_EQ(pixel(base, 1, 0)[0], 200);
    }
}

TEST(Watermark, PlacementScalingAndClipping) {
    MarkFile mark(400, 300, {255, 0, 0, 255});
    {
        // Larger than the base: fitted into 80 % (160 x 800) -> 160 x 120, with the warning.
        EventCapture events;
        // The margins follow each side separately: 200 / 10 = 20 across and 1000 / 10 = 100 down.
        img::Image base = solid(200, 1000, {0, 0, 0, 255});
        ASSERT_TRUE(apply_watermark(base, {mark.path.string(), WatermarkAnchor::TopLeft, 100, {}}).ok());
        EXPECT_TRUE(events.has("Watermark is larger than base image, auto-scaling to fit"));
        EXPECT_TRUE(events.has("Positioning watermark at: (20, 100)"));
        EXPECT_EQ(pixel(base, 20, 100)[0], 255);
        // Last covered pixel: 20 + 160 - 1 = 179 and 100 + 120 - 1 = 219. The next two checks lie
        // one step beyond it.
        EXPECT_EQ(pixel(base, 179, 219)[0], 255);
        EXPECT_EQ(pixel(base, 180, 100)[0], 0);
        EXPECT_EQ(pixel(base, 20, 220)[0], 0);
    }
    {
        // Scaled to 50 % of a 100-wide base: box 50 x 37, fitted 49 x 37; bottom-right, margins 10.
        EventCapture events;
        img::Image base = solid(100, 100, {0, 0, 0, 255});
        ASSERT_TRUE(apply_watermark(base, {mark.path.string(), WatermarkAnchor::BottomRight, 100, 50}).ok());
        // The box height is 50 * 300 / 400 = 37.5, cut to 37. Keeping the aspect ratio within that
        // height gives 37 * 400 / 300 = 49.3, so the width drops to 49.
        EXPECT_TRUE(events.has("Scaled watermark to: 49x37"));
        // 100 - 49 - 10 = 41 and 100 - 37 - 10 = 53, so the position uses the fitted size and not
        // the 50-wide box.
        EXPECT_TRUE(events.has("Positioning watermark at: (41, 53)"));
    }
    {
        // A mark as wide as the base: top-left is clipped at the right, bottom-right sits at x 0.
        MarkFile full(100, 10, {255, 255, 255, 255});
        // The mark is not larger than the base, so it is not shrunk. With a margin of 10 it starts
        // at x 10, and its last 10 columns fall outside and are dropped.
        img::Image a = solid(100, 50, {0, 0, 0, 255});
        ASSERT_TRUE(apply_watermark(a, {full.path.string(), WatermarkAnchor::TopLeft, 100, {}}).ok());
        EXPECT_EQ(pixel(a, 99, 5)[0], 255);
        EXPECT_EQ(pixel(a, 9, 5)[0], 0);
        img::Image b = solid(100, 50, {0, 0, 0, 255});
        EventCapture events;
        ASSERT_TRUE(apply_watermark(b, {full.path.string(), WatermarkAnchor::BottomRight, 100, {}}).ok());
        // x would be 100 - 100 - 10 = -10 and is held at 0; y is 50 - 10 - 5 = 35.
        EXPECT_TRUE(events.has("Positioning watermark at: (0, 35)"));
    }
    {
        // A tall, thin mark at the base's full width would be 1000 x 20,000,000, more than can
        // be made; it is fitted into the base straight from the file instead.
        MarkFile tall(1, 20000, {255, 0, 0, 255});
        img::Image base = solid(1000, 100, {0, 0, 0, 255});
        EventCapture events;
        const Status st = apply_watermark(base, {tall.path.string(), WatermarkAnchor::Center, 100, 100});
        ASSERT_TRUE(st.ok()) << st.error().full();
        // This is the computed target size, reported although no image of that size is created.
        EXPECT_TRUE(events.has("Scaled watermark to: 1000x20000000"));
        EXPECT_TRUE(events.has("Watermark is larger than base image, auto-scaling to fit"));
        // Fitting the height into the base would leave the mark far less than a pixel wide, yet at
        // least one column must survive. Centred, it starts at (1000 - 1) / 2 = 499.
        EXPECT_EQ(pixel(base, 499, 50)[0], 255);
        EXPECT_EQ(pixel(base, 501, 50)[0], 0);
    }
    {
        // Center on a base with room.
        MarkFile small(10, 10, {255, 255, 255, 255});
        img::Image base = solid(31, 21, {0, 0, 0, 255});
        EventCapture events;
        ASSERT_TRUE(apply_watermark(base, {small.path.string(), WatermarkAnchor::Center, 100, {}}).ok());
        // (31 - 10) / 2 = 10.5 and (21 - 10) / 2 = 5.5, both cut down.
        EXPECT_TRUE(events.has("Positioning watermark at: (10, 5)"));
    }
}

TEST(Watermark, BaseLayoutIsKeptAndBlendedPixelsBecomeOpaque) {
    MarkFile mark(2, 2, {255, 255, 255, 255});
    // The margin is 20 / 10 = 2, so the mark covers x and y 2 to 3. The base's alpha of 100 shows
    // where blending sets it to 255 and where it stays.
    img::Image rgba = solid(20, 20, {10, 10, 10, 100});
    ASSERT_TRUE(apply_watermark(rgba, {mark.path.string(), WatermarkAnchor::TopLeft, 100, {}}).ok());
    EXPECT_EQ(img::layout_of(rgba), PixelLayout::Rgba8);
    EXPECT_EQ(pixel(rgba, 2, 2), (std::vector<double>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(rgba, 0, 0), (std::vector<double>{10, 10, 10, 100}));
    for (PixelLayout l : {PixelLayout::L16, PixelLayout::Rgb16, PixelLayout::La8, PixelLayout::Rgb32F}) {
        img::Image base = img::convert_layout(solid(20, 20, {0, 0, 0, 255}), l);
        ASSERT_TRUE(apply_watermark(base, {mark.path.string(), WatermarkAnchor::TopLeft, 100, {}}).ok());
        EXPECT_EQ(img::layout_of(base), l);
        // Full white in the layout's own range, as pixel() returns unscaled sample values.
        const double max = l == PixelLayout::L16 || l == PixelLayout::Rgb16 ? 65535 : l == PixelLayout::Rgb32F ? 1 : 255;
        // The tolerance is relative: at 65535 it is about 0.07, so integer layouts must match
        // exactly and only the float layout gains any slack.
        EXPECT_NEAR(pixel(base, 2, 2)[0], max, max * 1e-6) << img::layout_name(l);
        EXPECT_EQ(pixel(base, 5, 5)[0], 0);
    }
}

TEST(Watermark, JsonForms) {
    const WatermarkConfig c{"logo.png", WatermarkAnchor::BottomRight, 50, {}};
    EXPECT_EQ(*rec::write_json(c), R"({"image_path":"logo.png","position":"bottom-right","opacity":50,"scale_percent":null})");
    // The position is accepted as an object holding null as well as a plain string, and a missing
    // scale_percent reads as no scaling.
    auto r = rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"({"image_path":"logo.png","position":{"center":null},"opacity":7})"), rec::TreeOrigin::File);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->position, WatermarkAnchor::Center);
    EXPECT_EQ(r->scale_percent, std::nullopt);
    // An array supplies the fields in the order in which they are written out.
    auto arr = rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"(["a.png","top-left",200,20])"), rec::TreeOrigin::File);
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->opacity, 200);  // range is validation's job
    EXPECT_EQ(arr->scale_percent, std::optional<uint8_t>(20));
    // Position names are case-sensitive. Opacity must fit in a byte, so 256 fails here while 200
    // above is read, and unlike scale_percent it may not be left out.
    EXPECT_FALSE(rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"({"image_path":"a","position":"Top-Left","opacity":1})"), rec::TreeOrigin::File).ok());
    EXPECT_FALSE(rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"({"image_path":"a","position":"center","opacity":256})"), rec::TreeOrigin::File).ok());
    EXPECT_FALSE(rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"({"image_path":"a","position":"center"})"), rec::TreeOrigin::File).ok());
}

}  // namespace
}  // namespace tarnwick
