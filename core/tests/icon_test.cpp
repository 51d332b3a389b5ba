/*
 * Checks the icon generator from the parsing of its transparency option to the files on disk. The
 * tests write a small PNG into a scratch folder, run the generator on it, then compare the
 * returned paths, the reported events and the decoded icons, or the exact error text. Background
 * flattening is tested apart from the files, on two hand-made pixels.
 */
#include "tarnwick/convert/icon.hpp"

#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

TEST(Icon, ParseTransparencyMode) {
    // Matching ignores case and takes "_" and "-" alike; a bare colour name is short for its
    // flatten mode.
    EXPECT_EQ(*parse_icon_transparency_mode("WHITE"), IconTransparency::FlattenWhite);
    EXPECT_EQ(*parse_icon_transparency_mode("Flatten_Black"), IconTransparency::FlattenBlack);
    EXPECT_EQ(*parse_icon_transparency_mode("flatten-white"), IconTransparency::FlattenWhite);
    EXPECT_EQ(*parse_icon_transparency_mode("preserve"), IconTransparency::Preserve);
    // The leading space shows that input is not trimmed before matching. The message repeats the
    // rejected text unchanged.
    for (const char* bad : {" white", "", "transparent"}) {
        auto r = parse_icon_transparency_mode(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), fmt::format("Invalid transparency mode: {}. Valid options: preserve, white, black", bad));
    }
}

TEST(Icon, WritesOneSquareIconPerSizeInOrder) {
    Scratch dir;
    const fs::path input = dir / "wide.png";
    write_bytes(input, *img::encode_png(pattern(200, 100, PixelLayout::Rgba8, 0.5)));
    EventCapture events;
    auto r = generate_icons(input, dir / "photo.webp", {32, 16, 32}, IconTransparency::Preserve);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Only the folder and stem of the output path count: ".webp" is dropped and "_32x32.ico"
    // appended. The result follows the request, repeats included.
    const std::vector<fs::path> want = {dir / "photo_32x32.ico", dir / "photo_16x16.ico", dir / "photo_32x32.ico"};
    EXPECT_EQ(*r, want);
    // Two sizes cover the three results, because both requests for 32 name the same file.
    for (uint32_t s : {16u, 32u}) {
        auto icon = img::decode_file(dir / fmt::format("photo_{}x{}.ico", s, s));
        ASSERT_TRUE(icon.ok());
        EXPECT_EQ(icon->width(), int(s));
        EXPECT_EQ(icon->height(), int(s));
        EXPECT_EQ(icon->bands(), 4);  // alpha kept
    }
    EXPECT_TRUE(events.has("Starting icon generation from " + quote_path(input)));
    EXPECT_TRUE(events.has("Sizes: [32, 16, 32], Transparency mode: Preserve"));
    EXPECT_TRUE(events.has("Generated icon: " + quote_path(dir / "photo_16x16.ico")));
    // A path without a stem falls back to "icon"; an empty size list still loads the input.
    auto stemless = generate_icons(input, dir.dir.path() / "", {48}, IconTransparency::Preserve);
    ASSERT_TRUE(stemless.ok());
    EXPECT_EQ(stemless->front().filename(), "icon_48x48.ico");
    auto none = generate_icons(input, dir / "x.png", {}, IconTransparency::Preserve);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(Icon, FailuresLeaveNoNewFile) {
    Scratch dir;
    const fs::path input = dir / "in.png";
    write_bytes(input, *img::encode_png(pattern(64, 64, PixelLayout::Rgb8)));
    // 300 is over the 256-pixel edge an ICO entry can hold. It sits between two valid sizes, so
    // writing icons before checking the whole list would leave the 16-pixel file behind.
    auto r = generate_icons(input, dir / "logo.png", {16, 300, 32}, IconTransparency::Preserve);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to save ICO: " + quote_path(dir / "logo_300x300.ico"));
    // The whole list is checked before the first file: nothing is written.
    for (const char* name : {"logo_16x16.ico", "logo_300x300.ico", "logo_32x32.ico"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    auto zero = generate_icons(input, dir / "logo.png", {0}, IconTransparency::Preserve);
    ASSERT_FALSE(zero.ok());
    // With no sizes requested, only loading the input can fail here.
    auto missing = generate_icons(dir / "missing.png", dir / "logo.png", {}, IconTransparency::Preserve);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to load image: " + quote_path(dir / "missing.png"));
    // The folder of the output path is missing: creating the icon fails.
    auto nofolder = generate_icons(input, dir / "nope" / "logo.png", {16}, IconTransparency::Preserve);
    ASSERT_FALSE(nofolder.ok());
    EXPECT_EQ(nofolder.error().message(), "Failed to create output file: " + quote_path(dir / "nope" / "logo_16x16.ico"));
}

TEST(Icon, BackgroundFillRounds) {
    // One half-transparent grey pixel and one fully transparent pixel, which must become pure
    // background.
    const uint8_t px[] = {101, 101, 101, 128, 0, 0, 0, 0};
    const auto white = fill_icon_background(img::from_rgba8(px, 2, 1), {255, 255, 255, 255});
    // Over white, 101 * 128/255 + 255 * 127/255 = 177.7, which rounds to 178; truncating would
    // give 177. Over black only the first term remains, 50.7, giving 51.
    EXPECT_EQ(img::to_rgba8(white), (std::vector<uint8_t>{178, 178, 178, 255, 255, 255, 255, 255}));
    const auto black = fill_icon_background(img::from_rgba8(px, 2, 1), {0, 0, 0, 255});
    EXPECT_EQ(img::to_rgba8(black), (std::vector<uint8_t>{51, 51, 51, 255, 0, 0, 0, 255}));
    // The alpha channel stays in the layout even though every pixel is now opaque.
    EXPECT_EQ(img::layout_of(black), PixelLayout::Rgba8);
}

}  // namespace
}  // namespace tarnwick
