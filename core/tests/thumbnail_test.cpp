/*
 * Checks thumbnail geometry and the pixels rendered from it. The geometry functions are arithmetic
 * compared against tables; the renderers then run on synthetic libvips images whose content tells
 * where a crop was taken or which colour it should have. Source size and box give a fitted or
 * covering size, the image is resampled to it, and the result is cropped or laid on a canvas. The
 * resampling is also compared byte for byte with libvips itself. libvips must be initialised
 * before an image is built, which a namespace-level constant does once for all tests.
 */
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/layout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// VIPS_INIT returns 0 on success. Keeping the result lets a test stop with a clear assertion when
// start-up failed, instead of failing later inside an image operation.
const bool vips_ready = [] { return VIPS_INIT("tarnwick_core_tests") == 0; }();

// A one-band image whose pixel value is its column: crops can be read back from pixels.
vips::VImage column_ramp(int w, int h) {
    // xyz writes the column of a pixel into band 0 and its row into band 1, so band 0 is the ramp.
    // The cast is to 16 bits because a 300-wide image has columns past 255.
    return vips::VImage::xyz(w, h)[0].cast(VIPS_FORMAT_USHORT);
}

// new_from_image makes a constant image with the size of the black one, taking its bands from the
// vector. The copy changes only the header tag, so the values stay as given and are read as sRGB.
vips::VImage solid_rgb(int w, int h, double r, double g, double b) {
    return vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3))
        .new_from_image(std::vector<double>{r, g, b})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<double> pixel(const vips::VImage& img, int x, int y) { return img.getpoint(x, y); }

// Zero width is reported first, then zero height, then the limit: a box of 0x8193 breaks two rules
// and names the width. A side of exactly 8192 is accepted.
TEST(Thumbnail, ValidationMessagesInOrder) {
    ASSERT_TRUE(vips_ready);
    struct Case {
        std::uint32_t w, h;
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {0, 0, "Thumbnail width must be greater than 0"},
        {0, 8193, "Thumbnail width must be greater than 0"},
        {10, 0, "Thumbnail height must be greater than 0"},
        {8193, 10, "Thumbnail dimensions must be <= 8192px"},
        {10, 8193, "Thumbnail dimensions must be <= 8192px"},
        {8192, 8192, nullptr},
        {1, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Status st = validate_thumbnail_params({c.w, c.h, CropMode::Scale, std::nullopt});
        if (!c.reason) {
            EXPECT_TRUE(st.ok());
            continue;
        }
        ASSERT_FALSE(st.ok());
        // The general message comes first in the chain and the particular reason second; message()
        // further down returns just the first.
        EXPECT_EQ(st.error().chain(),
                  (std::vector<std::string>{"Invalid thumbnail configuration", c.reason}));
        // The renderer refuses before touching the image.
        auto r = render_thumbnail(solid_rgb(4, 4, 0, 0, 0), {c.w, c.h, CropMode::Fill, std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Invalid thumbnail configuration");
    }
}

// The smaller of the two side ratios scales both sides, so the result fits within the box. For
// 640x480 in 200x100 the ratios are 0.3125 and about 0.208, which gives 133x100. A 10000x1 source
// would come out 0.0256 high and is raised to 1.
TEST(Thumbnail, FitGeometry) {
    struct Case {
        std::uint32_t w, h, bw, bh, fw, fh;
    };
    const Case cases[] = {
        {1000, 500, 256, 256, 256, 128},
        {640, 480, 200, 100, 133, 100},
        {100, 100, 256, 256, 256, 256},  // enlarges
        {10000, 1, 256, 256, 256, 1},    // a side never drops to 0
    };
    for (const auto& c : cases) {
        FitGeometry g = thumbnail_fit_geometry(c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(g.width, c.fw) << c.w << "x" << c.h;
        EXPECT_EQ(g.height, c.fh) << c.w << "x" << c.h;
    }
}

// The larger ratio applies here, so the box is covered and the excess is cut evenly. 640x480 into
// 200x100 scales by 0.3125 to 200x150, and (150 - 100) / 2 starts the crop at row 25. Fractions
// are cut off: 1920x1080 gives 455 columns, and 199 / 2 starts the crop at 99.
TEST(Thumbnail, CoverGeometry) {
    struct Case {
        std::uint32_t w, h, bw, bh;
        // The values are the covering size, the crop origin and the crop size. The crop can be
        // narrower than the box when cutting fractions leaves too few columns.
        CoverGeometry want;
    };
    const Case cases[] = {
        {640, 480, 200, 100, {200, 150, 0, 25, 200, 100}},
        {1920, 1080, 256, 256, {455, 256, 99, 0, 256, 256}},
        // 41 * (32 / 41) is just below 32 in single precision: the thumbnail loses a column.
        {41, 20, 32, 10, {31, 15, 0, 2, 31, 10}},
    };
    for (const auto& c : cases) {
        CoverGeometry g = thumbnail_cover_geometry(c.w, c.h, c.bw, c.bh);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(g.cover_width, c.want.cover_width);
        EXPECT_EQ(g.cover_height, c.want.cover_height);
        EXPECT_EQ(g.x, c.want.x);
        EXPECT_EQ(g.y, c.want.y);
        EXPECT_EQ(g.crop_width, c.want.crop_width);
        EXPECT_EQ(g.crop_height, c.want.crop_height);
    }
}

// The window is centred on the middle of the object and then held inside the image. An object from
// 0.9 to 1.0 has its middle at column 285, so the window would start at 235 and is moved to 200;
// one from 0 to 0.05 would start at -42.5 and is moved to 0.
TEST(Thumbnail, FocusGeometryStaysInsideTheImage) {
    // 300x100 into 100x100: scale 1, the window slides along x from 0 to 200.
    struct Case {
        // Left, top, width and height as fractions of the image, not pixels.
        FractionBox object;
        std::uint32_t x;
    };
    const Case cases[] = {
        {{0.45f, 0.0f, 0.1f, 1.0f}, 100},  // centred
        {{0.9f, 0.0f, 0.1f, 1.0f}, 200},   // at the right edge: pushed left
        {{0.0f, 0.0f, 0.05f, 1.0f}, 0},    // at the left edge
        {{0.2f, 0.0f, 0.1f, 1.0f}, 25},    // 300 * 0.25 - 50
    };
    for (const auto& c : cases) {
        CoverGeometry g = thumbnail_focus_geometry(300, 100, 100, 100, c.object);
        EXPECT_EQ(g.x, c.x) << c.object.x;
        EXPECT_EQ(g.y, 0u);
        EXPECT_EQ(g.crop_width, 100u);
        EXPECT_EQ(g.crop_height, 100u);

        vips::VImage out = thumbnail_focus_crop(column_ramp(300, 100), {100, 100, CropMode::Smart, {}},
                                                c.object);
        EXPECT_EQ(out.width(), 100);
        // At scale 1 the ramp keeps its values, so the first pixel holds the source column it was
        // cut from. This ties the rendered crop to the geometry checked above.
        EXPECT_EQ(pixel(out, 0, 0)[0], c.x);
    }
}

// The band count shows whether a canvas was made. Fill lays the image on an RGBA canvas when bars
// are needed, giving 4 bands, and leaves the 3 bands alone when the fitted image already fills the
// box. Smart and Face are given no detections here and have the same output size as Center.
TEST(Thumbnail, RenderedSizesPerMode) {
    ASSERT_TRUE(vips_ready);
    struct Case {
        CropMode mode;
        int w, h;
        std::uint32_t bw, bh;
        int out_w, out_h, out_bands;
    };
    const Case cases[] = {
        {CropMode::Scale, 1000, 500, 256, 256, 256, 128, 3},
        {CropMode::Center, 640, 480, 200, 100, 200, 100, 3},
        {CropMode::Smart, 640, 480, 200, 100, 200, 100, 3},
        {CropMode::Face, 640, 480, 200, 100, 200, 100, 3},
        {CropMode::Fill, 1000, 500, 256, 256, 256, 256, 4},
        {CropMode::Fill, 512, 256, 256, 128, 256, 128, 3},  // same aspect: no canvas
        {CropMode::Center, 41, 20, 32, 10, 31, 10, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(enum_name(c.mode)) + " " + std::to_string(c.w));
        auto r = render_thumbnail(solid_rgb(c.w, c.h, 10, 20, 30), {c.bw, c.bh, c.mode, {}});
        ASSERT_TRUE(r.ok()) << r.error().full();
        // libvips evaluates lazily, so the copy to memory forces the pixels to be computed and
        // brings out a failure that the size alone would not show.
        vips::VImage out = r.value().copy_memory();
        EXPECT_EQ(out.width(), c.out_w);
        EXPECT_EQ(out.height(), c.out_h);
        EXPECT_EQ(out.bands(), c.out_bands);
    }
}

// A thumbnail's downsize of 8-bit pixels takes our vector width reducer, and every thumbnail
// must stay what libvips' own Lanczos-3 resize makes, to the byte: noise from 0 to 255 (the
// clipping and the negative lobes) in 1 to 4 bands, shrink factors below 4 (the reducer's
// case) and above (libvips shrinks in whole steps first), a box that only narrows, and a fit
// whose rounding leaves libvips a pixel off the exact size.
TEST(Thumbnail, DownsizeIsLibvipsResizeByteForByte) {
    ASSERT_TRUE(vips_ready);
    // A fixed seed gives the same noise on each run, so a mismatch can be reproduced.
    std::mt19937 rng(11);
    auto noise = [&](int w, int h, int bands) {
        const img::PixelLayout layouts[] = {img::PixelLayout::L8, img::PixelLayout::La8, img::PixelLayout::Rgb8,
                                            img::PixelLayout::Rgba8};
        std::vector<std::uint8_t> raw(static_cast<size_t>(w) * h * bands);
        // About half the bytes take a value from the full range and the rest are 0 or 255, which
        // gives the hard edges where the filter overshoots and has to be clipped.
        for (auto& b : raw) b = std::uint8_t(rng() % 2 ? rng() % 256 : (rng() % 2) * 255);
        return img::from_raw(raw.data(), std::uint32_t(w), std::uint32_t(h), layouts[bands - 1]);
    };
    struct Case { int w, h; std::uint32_t bw, bh; };
    // Going from 640 to 256 shrinks by 2.5 and from 997 to 64 by about 15.6, while 800x90 in a
    // 1024x1024 box enlarges, so sizes outside the reducer's case are compared as well.
    const Case cases[] = {{640, 480, 256, 256}, {1001, 333, 300, 300}, {997, 61, 64, 64},
                          {300, 40, 120, 200}, {800, 90, 1024, 1024}, {333, 777, 100, 90}};
    for (int bands = 1; bands <= 4; ++bands)
        for (const Case& c : cases) {
            const vips::VImage src = noise(c.w, c.h, bands);
            for (CropMode mode : {CropMode::Scale, CropMode::Center}) {
                SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.bw) + "x" +
                             std::to_string(c.bh) + ", " + std::to_string(bands) + " bands, " +
                             std::string(enum_name(mode)));
                // The reference takes its target size from the geometry functions, so a difference
                // in bytes points at the resampling or the cut, not at the size rules.
                std::uint32_t tw, th;
                if (mode == CropMode::Scale) {
                    const FitGeometry g = thumbnail_fit_geometry(c.w, c.h, c.bw, c.bh);
                    tw = g.width, th = g.height;
                } else {
                    const CoverGeometry g = thumbnail_cover_geometry(c.w, c.h, c.bw, c.bh);
                    tw = g.cover_width, th = g.cover_height;
                }
                // The two sides are brought to whole pixels separately, so their scales can differ
                // slightly and the vertical one has to be passed on its own.
                vips::VImage theirs = src.resize(
                    double(tw) / c.w,
                    vips::VImage::option()->set("vscale", double(th) / c.h)->set("kernel", VIPS_KERNEL_LANCZOS3));
                // libvips rounds the output size by itself. Embedding at the origin brings the
                // image to the exact size, repeating edge pixels where it falls short.
                if (theirs.width() != int(tw) || theirs.height() != int(th))
                    theirs = theirs.embed(0, 0, int(tw), int(th), vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
                // The cut comes after the resize, because cropping the source first would change
                // which neighbours the filter sees along the crop edge.
                if (mode == CropMode::Center) {
                    const CoverGeometry g = thumbnail_cover_geometry(c.w, c.h, c.bw, c.bh);
                    theirs = theirs.extract_area(int(g.x), int(g.y), int(g.crop_width), int(g.crop_height));
                }
                auto ours = render_thumbnail(src, {c.bw, c.bh, mode, std::nullopt});
                ASSERT_TRUE(ours.ok());
                ASSERT_EQ(ours->width(), theirs.width());
                ASSERT_EQ(ours->height(), theirs.height());
                EXPECT_EQ(img::raw_bytes(*ours), img::raw_bytes(theirs));
            }
        }
}

// A 300x100 source already covers 100x100 at scale 1, so the crop starts at (300 - 100) / 2 = 100
// and its last column is 199.
TEST(Thumbnail, CenterCropTakesTheMiddle) {
    auto r = render_thumbnail(column_ramp(300, 100), {100, 100, CropMode::Center, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(pixel(r.value(), 0, 0)[0], 100);
    EXPECT_EQ(pixel(r.value(), 99, 50)[0], 199);
}

TEST(Thumbnail, FillPadsWithTheColourAndShowsItThroughTransparency) {
    // 100x50 red into 64x64: fitted 64x32 at (0, 16) on a blue canvas.
    auto r = render_thumbnail(solid_rgb(100, 50, 255, 0, 0),
                              {64, 64, CropMode::Fill, Rgb8{0, 0, 255}});
    ASSERT_TRUE(r.ok());
    vips::VImage out = r.value().copy_memory();
    // The fitted image takes rows 16 to 47, so (0, 0) and (63, 63) are canvas and (32, 32) is
    // image. Alpha is 255 in both.
    EXPECT_EQ(pixel(out, 0, 0), (std::vector<double>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(out, 32, 32), (std::vector<double>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(out, 63, 63), (std::vector<double>{0, 0, 255, 255}));

    // Default white, and a fully transparent source shows the canvas everywhere.
    vips::VImage transparent = solid_rgb(100, 50, 255, 0, 0).bandjoin_const({0});
    auto t = render_thumbnail(transparent, {64, 64, CropMode::Fill, std::nullopt});
    ASSERT_TRUE(t.ok());
    vips::VImage tout = t.value().copy_memory();
    EXPECT_EQ(pixel(tout, 32, 32), (std::vector<double>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(tout, 0, 0), (std::vector<double>{255, 255, 255, 255}));

    // Grey sources become RGBA as well.
    vips::VImage grey = vips::VImage::black(30, 10).new_from_image(std::vector<double>{128})
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    // 30x10 fits as a strip 20 wide across the middle of the box, so row 10 is image and row 0 is
    // canvas. The single grey band has to be repeated into red, green and blue.
    auto g = render_thumbnail(grey, {20, 20, CropMode::Fill, Rgb8{1, 2, 3}});
    ASSERT_TRUE(g.ok());
    vips::VImage gout = g.value().copy_memory();
    EXPECT_EQ(gout.bands(), 4);
    EXPECT_EQ(pixel(gout, 10, 10), (std::vector<double>{128, 128, 128, 255}));
    EXPECT_EQ(pixel(gout, 0, 0), (std::vector<double>{1, 2, 3, 255}));
}

// A thumbnail resamples its source before turning it into sRGB, so the resample must leave the
// source's own interpretation on it: a CMYK, Lab or linear float image retagged as sRGB
// would have its bands taken for RGB values. A flat source must come out as its own colour.
TEST(Thumbnail, FillKeepsTheColourOfSourcesInOtherColourSpaces) {
    ASSERT_TRUE(vips_ready);
    // The vector sets both the colour and the number of bands. The interpretation is only a tag
    // put on the finished values, so nothing is converted here.
    auto flat = [](VipsBandFormat format, VipsInterpretation interpretation, std::vector<double> value) {
        const int bands = static_cast<int>(value.size());
        return vips::VImage::black(90, 40, vips::VImage::option()->set("bands", bands))
            .new_from_image(value)
            .cast(format)
            .copy(vips::VImage::option()->set("interpretation", interpretation));
    };
    struct Case {
        const char* name;
        vips::VImage source;
    };
    const Case cases[] = {
        {"CMYK", flat(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK, {10, 200, 180, 20})},
        {"Lab", flat(VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_LAB, {50, 60, 40})},
        {"linear float", flat(VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_scRGB, {0.2, 0.5, 0.05})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Converting one source pixel with libvips directly gives the expected colour without
        // going through the renderer or a resample.
        const std::vector<double> want =
            c.source.extract_area(0, 0, 1, 1).colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR).getpoint(0, 0);
        ASSERT_EQ(want.size(), 3u);
        // 90x40 into 32x32: fitted 32x14 on a black canvas, so the source is resampled.
        auto r = render_thumbnail(c.source, {32, 32, CropMode::Fill, Rgb8{0, 0, 0}});
        ASSERT_TRUE(r.ok()) << r.error().full();
        // The 14 fitted rows start at (32 - 14) / 2 = 9, so (16, 16) lies in the image and not on
        // the black canvas.
        const std::vector<double> got = pixel(r.value().copy_memory(), 16, 16);
        ASSERT_EQ(got.size(), 4u);
        // A difference of one level is allowed because the renderer resamples before converting,
        // and the extra step can round differently.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1.0) << "band " << i;
        EXPECT_EQ(got[3], 255);
    }
}

// The box is a tenth of the width and the full height, so its middle lies at x + 0.05.
Detection detection_at(float x, float confidence) {
    Detection d;
    d.class_name = "dog";
    d.confidence = confidence;
    d.bbox = {x, 0.0f, 0.1f, 1.0f};
    return d;
}

// The highest confidence picks the object, and the crop then follows the focus geometry: an x of
// 0.2 gives 300 * 0.25 - 50 = 25. Among equals the later one wins; the first would have given 200.
// Without detections, or in Center mode, the crop starts at 100.
TEST(Thumbnail, SmartThumbnailCentresOnTheBestDetection) {
    const ThumbnailParams smart{100, 100, CropMode::Smart, {}};
    struct Case {
        const char* name;
        std::vector<Detection> detections;
        CropMode mode;
        // The ramp value at the top left of the crop, which is the source column where the window
        // starts.
        double first_column;
    };
    const Case cases[] = {
        {"best wins", {detection_at(0.0f, 0.4f), detection_at(0.9f, 0.8f)}, CropMode::Smart, 200},
        {"later among equals", {detection_at(0.9f, 0.6f), detection_at(0.2f, 0.6f)}, CropMode::Smart, 25},
        {"no detections: centre", {}, CropMode::Smart, 100},
        {"other mode ignores them", {detection_at(0.9f, 0.9f)}, CropMode::Center, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailParams p = smart;
        p.crop_mode = c.mode;
        auto r = render_smart_thumbnail(column_ramp(300, 100), p, c.detections);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r.value().width(), 100);
        EXPECT_EQ(pixel(r.value(), 0, 0)[0], c.first_column);
    }
    // The box is checked with and without detections.
    for (const auto& dets : {std::vector<Detection>{}, std::vector<Detection>{detection_at(0.5f, 0.9f)}}) {
        // One box has a zero side and the other passes 8192, so both kinds of refusal are tried on
        // each path.
        for (const ThumbnailParams& p : {ThumbnailParams{0, 10, CropMode::Smart, {}},
                                         ThumbnailParams{10, 8193, CropMode::Smart, {}}}) {
            auto bad = render_smart_thumbnail(column_ramp(30, 10), p, dets);
            ASSERT_FALSE(bad.ok());
            EXPECT_EQ(bad.error().message(), "Invalid thumbnail configuration");
        }
    }
}

}  // namespace
}  // namespace tarnwick
