#include "tarnwick/image/image_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <climits>
#include <atomic>

#include <fmt/format.h>
#include <zlib.h>

#include "image/exif_detail.hpp"
#include "image/reduce_width.hpp"
#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

constexpr PixelLayout kAllLayouts[] = {PixelLayout::L8,  PixelLayout::La8,  PixelLayout::Rgb8,   PixelLayout::Rgba8,
                                       PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16,  PixelLayout::Rgba16,
                                       PixelLayout::Rgb32F, PixelLayout::Rgba32F};

img::Image decode_ok(const fs::path& p) {
    auto r = img::decode_file(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().full());
    return r.ok() ? *r : img::Image();
}

TEST(ImageOps, EncodersStoreLayoutsAndDecodersReadThemBack) {
    Scratch dir;
    // What each lossless container gives back for each layout.
    struct Case {
        const char* ext;
        Result<std::vector<uint8_t>> (*encode)(const img::Image&);
        PixelLayout (*expect)(PixelLayout);
    };
    const Case cases[] = {
        {"png", [](const img::Image& im) { return img::encode_png(im); }, [](PixelLayout l) {
             return l == PixelLayout::Rgb32F ? PixelLayout::Rgb16 : l == PixelLayout::Rgba32F ? PixelLayout::Rgba16 : l;
         }},
        {"tiff", [](const img::Image& im) { return img::encode_tiff(im); }, [](PixelLayout l) { return l; }},
        {"bmp", [](const img::Image& im) { return img::encode_bmp(im); }, [](PixelLayout l) {
             if (l == PixelLayout::L8 || l == PixelLayout::L16) return PixelLayout::L8;
             return img::has_alpha(l) ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
         }},
    };
    for (const auto& c : cases) {
        for (PixelLayout l : kAllLayouts) {
            SCOPED_TRACE(std::string(c.ext) + " " + std::string(img::layout_name(l)));
            const auto src = pattern(7, 5, l, 0.5);
            auto bytes = c.encode(src);
            ASSERT_TRUE(bytes.ok()) << bytes.error().full();
            const fs::path p = dir / (std::string(img::layout_name(l)) + "." + c.ext);
            write_bytes(p, *bytes);
            const auto back = decode_ok(p);
            if (back.width() == 0) continue;
            const PixelLayout got = img::layout_of(back);
            // ImageMagick reads an 8-bit gray BMP as RGB: compare what the layout holds.
            if (std::string(c.ext) == "bmp" && c.expect(l) == PixelLayout::L8)
                EXPECT_TRUE(got == PixelLayout::L8 || got == PixelLayout::Rgb8) << img::layout_name(got);
            else
                EXPECT_EQ(got, c.expect(l)) << img::layout_name(got);
            EXPECT_EQ(back.width(), 7);
            EXPECT_EQ(back.height(), 5);
            const auto want8 = img::to_rgba8(src), got8 = img::to_rgba8(back);
            ASSERT_EQ(want8.size(), got8.size());
            for (size_t i = 0; i < want8.size(); ++i) ASSERT_NEAR(int(want8[i]), int(got8[i]), 1) << "byte " << i;
        }
    }
}

TEST(ImageOps, LossyAndPaletteEncodersProduceReadableFiles) {
    Scratch dir;
    for (PixelLayout l : kAllLayouts) {
        SCOPED_TRACE(img::layout_name(l));
        const auto src = pattern(40, 30, l, 0.5);
        auto jpg = img::encode_jpeg(src, 90);
        ASSERT_TRUE(jpg.ok()) << jpg.error().full();
        write_bytes(dir / "a.jpg", *jpg);
        const auto j = decode_ok(dir / "a.jpg");
        // JPEG keeps gray as gray and everything else as 8-bit RGB, never alpha.
        const bool gray = l == PixelLayout::L8 || l == PixelLayout::La8 || l == PixelLayout::L16 || l == PixelLayout::La16;
        EXPECT_EQ(img::layout_of(j), gray ? PixelLayout::L8 : PixelLayout::Rgb8);

        auto gif = img::encode_gif(src);
        ASSERT_TRUE(gif.ok()) << gif.error().full();
        write_bytes(dir / "a.gif", *gif);
        EXPECT_EQ(decode_ok(dir / "a.gif").width(), 40);

        auto webp = img::encode_webp(src, 80.0f);
        ASSERT_TRUE(webp.ok()) << webp.error().full();
        write_bytes(dir / "a.webp", *webp);
        const auto w = decode_ok(dir / "a.webp");
        // Every layout with alpha keeps it through WebP.
        EXPECT_EQ(w.bands(), img::has_alpha(l) ? 4 : 3);

        auto ico = img::encode_ico(src);
        ASSERT_TRUE(ico.ok()) << ico.error().full();
        write_bytes(dir / "a.ico", *ico);
        EXPECT_EQ(decode_ok(dir / "a.ico").width(), 40);
    }
}

TEST(ImageOps, GifHasAtMost256Colours) {
    Scratch dir;
    auto gif = img::encode_gif(pattern(64, 64, PixelLayout::Rgb8));
    ASSERT_TRUE(gif.ok());
    write_bytes(dir / "many.gif", *gif);
    const auto back = decode_ok(dir / "many.gif");
    const auto px = img::to_rgb8(back);
    std::set<uint32_t> colours;
    for (size_t i = 0; i < px.size(); i += 3) colours.insert((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
    EXPECT_LE(colours.size(), 256u);
    EXPECT_GT(colours.size(), 16u);
}

// A frame with timing is written by our own writer (which a cancel token stops) and must
// come out as libvips' saver writes it: delay rounded to hundredths (ties to even), the loop
// count as repeats, and no loop block for a single play.
TEST(ImageOps, GifFrameWithTimingMatchesTheLibvipsSaver) {
    struct Case {
        std::vector<int> delay;  // empty: no "delay" field
        std::optional<int> loop;
    };
    const Case cases[] = {{{100}, 0}, {{70, 30}, 0}, {{25}, 0}, {{15}, 2}, {{5}, 1}, {{1234}, 6}, {{655355}, 0},
                          {{}, 1},    {{40}, std::nullopt}};
    for (const bool alpha : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("alpha {} delay {} loop {}", alpha, c.delay.empty() ? -1 : c.delay[0],
                                     c.loop ? *c.loop : -1));
            img::Image src = pattern(48, 32, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8).copy();
            if (!c.delay.empty()) src.set("delay", c.delay);
            if (c.loop) src.set("loop", *c.loop);
            const auto ours = img::encode_gif(src);
            ASSERT_TRUE(ours.ok()) << ours.error().full();
            VipsBlob* blob = src.gifsave_buffer(vips::VImage::option()->set("strip", true));
            size_t n = 0;
            const auto* p = static_cast<const uint8_t*>(vips_blob_get(blob, &n));
            const std::vector<uint8_t> theirs(p, p + n);
            vips_area_unref(VIPS_AREA(blob));
            EXPECT_EQ(*ours, theirs);
        }
    }
}

// An image whose strips are made here, raising the token as the strip at `raise_at` is made:
// the token comes in the middle of the saver's evaluation, at a point the test chooses.
struct RaisingSource {
    CancelToken* token = nullptr;
    int raise_at = INT_MAX;
    std::atomic<int> strips{0};
};

int make_strip(VipsRegion* out, void* /*seq*/, void* a, void* /*b*/, gboolean* /*stop*/) {
    auto* source = static_cast<RaisingSource*>(a);
    const VipsRect& r = out->valid;
    ++source->strips;
    if (r.top >= source->raise_at && source->token) source->token->request();
    for (int y = r.top; y < r.top + r.height; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(VIPS_REGION_ADDR(out, r.left, y));
        for (int i = 0; i < r.width * out->im->Bands; ++i) row[i] = uint8_t((y * 7 + i * 13) ^ (i >> 3));
    }
    return 0;
}

img::Image raising_image(RaisingSource& source, int width, int height, int page_height) {
    VipsImage* im = vips_image_new();
    vips_image_init_fields(im, width, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1, 1);
    EXPECT_EQ(vips_image_pipelinev(im, VIPS_DEMAND_STYLE_THINSTRIP, nullptr), 0);
    EXPECT_EQ(vips_image_generate(im, nullptr, make_strip, nullptr, &source, nullptr), 0);
    img::Image out(im);
    if (page_height != height) out.set("page-height", page_height);
    return out;
}

// Every encoder, and the evaluation of a picture into memory, stops at the next strip of a
// picture still being computed once the token is raised, fails as "Cancelled", and leaves no
// libvips error text behind for the next failure.
TEST(ImageOps, EncodersStopComputingAPictureWhenTheTokenIsRaised) {
    using Encode = Result<std::vector<uint8_t>> (*)(const img::Image&, const CancelToken*);
    struct Case {
        const char* name;
        int width, height, page_height;
        Encode encode;
    };
    const Case cases[] = {
        {"tiff", 1200, 9600, 9600, [](const img::Image& im, const CancelToken* t) { return img::encode_tiff(im, t); }},
        {"gif pages", 300, 9600, 300, [](const img::Image& im, const CancelToken* t) { return img::encode_gif(im, t); }},
        {"png", 1200, 9600, 9600, [](const img::Image& im, const CancelToken* t) { return img::encode_png(im, t); }},
        {"jpeg", 1200, 9600, 9600,
         [](const img::Image& im, const CancelToken* t) { return img::encode_jpeg(im, 80, t); }},
        {"bmp", 1200, 9600, 9600, [](const img::Image& im, const CancelToken* t) { return img::encode_bmp(im, t); }},
        {"webp", 1200, 9600, 9600,
         [](const img::Image& im, const CancelToken* t) { return img::encode_webp(im, 80.0f, t); }},
        {"materialize", 1200, 9600, 9600, [](const img::Image& im, const CancelToken* t) {
             auto m = img::materialize(im, t);
             if (!m.ok()) return Result<std::vector<uint8_t>>(std::move(m).error());
             return Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RaisingSource whole;
        CancelToken unused;
        whole.token = &unused;  // never raised: the full run, for the strip count
        ASSERT_TRUE(c.encode(raising_image(whole, c.width, c.height, c.page_height), &unused).ok());
        ASSERT_GT(whole.strips.load(), 8);

        vips_error_clear();  // only what this run leaves is looked at
        RaisingSource stopped;
        CancelToken token;
        stopped.token = &token;
        // Early, so that the strips libvips' workers had begun by then (how many depends on
        // the machine's load, not on the picture) stay well below half of the picture.
        stopped.raise_at = c.height / 8;
        const auto r = c.encode(raising_image(stopped, c.width, c.height, c.page_height), &token);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), "Cancelled");
        EXPECT_LT(stopped.strips.load(), whole.strips.load() / 2);
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

// A token that is given but never raised changes no byte of any encoder's output, and one
// raised before the call stops every encoder and every decoder before its work.
TEST(ImageOps, CancelTokenChangesNothingUntilRaised) {
    Scratch dir;
    const auto src = pattern(300, 200, PixelLayout::Rgb8, 0.25);
    write_bytes(dir / "in.png", *img::encode_png(src));
    write_bytes(dir / "in.jpg", *img::encode_jpeg(src, 90));
    const auto small = pattern(64, 48, PixelLayout::Rgba8, 0.25);
    for (OutputFormat f : {OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::Bmp, OutputFormat::Ico,
                           OutputFormat::Tiff, OutputFormat::Gif, OutputFormat::WebP}) {
        SCOPED_TRACE(output_format_name(f));
        const auto& im = f == OutputFormat::Ico ? small : src;
        CancelToken down, raised;
        raised.request();
        const auto plain = img::encode_as(im, f, {});
        const auto watched = img::encode_as(im, f, {.cancel = &down});
        ASSERT_TRUE(plain.ok() && watched.ok());
        EXPECT_EQ(*plain, *watched);
        const auto stopped = img::encode_as(im, f, {.cancel = &raised});
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().full(), "Cancelled");
    }
    for (const char* name : {"in.png", "in.jpg"}) {
        SCOPED_TRACE(name);
        auto source = img::Source::open(dir / name);
        ASSERT_TRUE(source.ok());
        CancelToken down, raised;
        raised.request();
        const auto plain = img::decode_whole(*source);
        const auto watched = img::decode_whole(*source, {.cancel = &down});
        ASSERT_TRUE(plain.ok() && watched.ok());
        EXPECT_EQ(img::raw_bytes(*plain), img::raw_bytes(*watched));
        const auto stopped = img::decode_whole(*source, {.cancel = &raised});
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().full(), "Cancelled");
    }
}

// The PNG's pixel rows: IDAT chunks joined and inflated.
std::vector<uint8_t> png_rows(const std::vector<uint8_t>& png) {
    std::vector<uint8_t> z;
    for (size_t i = 8; i + 12 <= png.size();) {
        const size_t len = (size_t(png[i]) << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
        if (std::memcmp(&png[i + 4], "IDAT", 4) == 0) z.insert(z.end(), png.begin() + long(i) + 8, png.begin() + long(i + 8 + len));
        i += 12 + len;
    }
    std::vector<uint8_t> out(64 << 20);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), uLong(z.size())), Z_OK);
    out.resize(n);
    return out;
}

TEST(ImageOps, PngUsesTheSubFilterAndSurvivesBeingCompressedInPieces) {
    Scratch dir;
    // Large enough for several compression pieces; noise-like so the pieces matter.
    for (PixelLayout l : {PixelLayout::Rgb8, PixelLayout::Rgba16, PixelLayout::La8}) {
        const uint32_t w = 1000, h = 700;
        const auto src = pattern(w, h, l, 0.25);
        auto png = img::encode_png(src);
        ASSERT_TRUE(png.ok());
        const auto rows = png_rows(*png);
        const size_t row = size_t(w) * img::channel_count(l) * (l == PixelLayout::Rgba16 ? 2 : 1) + 1;
        ASSERT_EQ(rows.size(), row * h);
        for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(rows[y * row], 1) << "row " << y;
        write_bytes(dir / "big.png", *png);
        const auto back = *img::decode_file(dir / "big.png");
        EXPECT_EQ(img::layout_of(back), l);
        EXPECT_EQ(img::raw_bytes(back), img::raw_bytes(src)) << img::layout_name(l);
    }
}

TEST(ImageOps, JpegQualityZeroIsQualityOne) {
    const auto src = pattern(32, 32, PixelLayout::Rgb8);
    auto q0 = img::encode_jpeg(src, 0), q1 = img::encode_jpeg(src, 1), q50 = img::encode_jpeg(src, 50);
    ASSERT_TRUE(q0.ok() && q1.ok() && q50.ok());
    EXPECT_EQ(*q0, *q1);
    EXPECT_NE(*q0, *q50);
    // Baseline: a SOF0 marker, no progressive SOF2.
    auto has = [&](uint8_t m) {
        for (size_t i = 0; i + 1 < q50->size(); ++i)
            if ((*q50)[i] == 0xFF && (*q50)[i + 1] == m) return true;
        return false;
    };
    EXPECT_TRUE(has(0xC0));
    EXPECT_FALSE(has(0xC2));
}

// The JPEG writer calls libjpeg itself; its files must be the ones libvips' saver writes
// with the same settings (no JFIF block, baseline, standard tables, full-resolution colour
// from quality 90), for every layout it is handed.
TEST(ImageOps, JpegBytesMatchLibvipsSaverWithTheSameSettings) {
    const PixelLayout layouts[] = {PixelLayout::L8,    PixelLayout::La8,    PixelLayout::Rgb8,  PixelLayout::Rgba8,
                                   PixelLayout::L16,   PixelLayout::Rgb16,  PixelLayout::Rgba16, PixelLayout::Rgb32F};
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {17, 9}, {64, 48}};
    for (const PixelLayout l : layouts)
        for (const auto& [w, h] : sizes)
            for (const int q : {1, 80, 89, 90, 100}) {
                const auto src = pattern(w, h, l);
                auto ours = img::encode_jpeg(src, uint8_t(q));
                ASSERT_TRUE(ours.ok()) << ours.error().message();
                const PixelLayout eight = img::channel_count(l) <= 2 ? PixelLayout::L8 : PixelLayout::Rgb8;
                VipsBlob* blob = img::convert_layout(src, eight).jpegsave_buffer(
                    vips::VImage::option()->set("Q", q)->set("interlace", false)->set("optimize_coding", false)->set(
                        "strip", true));
                size_t n = 0;
                const auto* p = static_cast<const uint8_t*>(vips_blob_get(blob, &n));
                const std::vector<uint8_t> theirs(p, p + n);
                vips_area_unref(VIPS_AREA(blob));
                EXPECT_EQ(*ours, theirs) << img::layout_name(l) << " " << w << "x" << h << " Q" << q;
            }
}

// The one-pass turn for an EXIF orientation gives the pixels of the flips and rotations it
// stands for, for every orientation and sample size, and keeps the resolutions as they do.
TEST(ImageOps, OrientationPassMatchesFlipsAndRotations) {
    auto reference = [](const img::Image& im, uint32_t o) -> img::Image {
        switch (o) {
            case 2: return img::flip_horizontal(im);
            case 3: return img::rotate180(im);
            case 4: return img::flip_vertical(im);
            case 5: return img::rotate270(img::flip_horizontal(im));
            case 6: return img::rotate90(im);
            case 7: return img::rotate90(img::flip_horizontal(im));
            case 8: return img::rotate270(im);
            default: return im;
        }
    };
    for (const PixelLayout l : {PixelLayout::L8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::Rgb16,
                                PixelLayout::Rgba16, PixelLayout::Rgba32F})
        for (uint32_t o = 0; o <= 9; ++o) {
            const img::Image src = pattern(13, 7, l, 0.5).copy(vips::VImage::option()->set("xres", 2.0)->set("yres", 3.0));
            const img::Image ours = detail::orient_pixels(src, o);
            const img::Image theirs = reference(src, o);
            SCOPED_TRACE(std::string(img::layout_name(l)) + " orientation " + std::to_string(o));
            ASSERT_EQ(img::width_of(ours), img::width_of(theirs));
            ASSERT_EQ(img::height_of(ours), img::height_of(theirs));
            EXPECT_EQ(img::layout_of(ours), l);
            EXPECT_EQ(img::raw_bytes(ours), img::raw_bytes(theirs));
            EXPECT_EQ(ours.xres(), theirs.xres());
            EXPECT_EQ(ours.yres(), theirs.yres());
        }
}

TEST(ImageOps, IcoHoldsOnePngEntryAndRefusesLargeEdges) {
    auto ico = img::encode_ico(pattern(256, 16, PixelLayout::Rgba8));
    ASSERT_TRUE(ico.ok());
    const auto& b = *ico;
    ASSERT_GT(b.size(), 30u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6), (std::vector<uint8_t>{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(b[6], 0);   // 256 is written as 0
    EXPECT_EQ(b[7], 16);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 22, b.begin() + 26), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
    auto big = img::encode_ico(pattern(257, 10, PixelLayout::Rgba8));
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("257x10"), std::string::npos);
}

TEST(ImageOps, WebpRefusesImagesBeyondItsLimit) {
    auto r = img::encode_webp(pattern(16384, 1, PixelLayout::Rgb8), 80.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("16384x1"), std::string::npos);
    EXPECT_TRUE(img::encode_webp(pattern(16383, 1, PixelLayout::Rgb8), 80.0f).ok());
}

TEST(ImageOps, DecoderFollowsTheExtensionNotTheContent) {
    Scratch dir;
    auto png = img::encode_png(pattern(8, 8, PixelLayout::Rgb8));
    ASSERT_TRUE(png.ok());
    for (const char* name : {"photo.png", "PHOTO.PNG"}) {
        write_bytes(dir / name, *png);
        EXPECT_TRUE(img::decode_file(dir / name).ok()) << name;
    }
    for (const char* name : {"photo.jpg", "photo.bmp", "photo.ico", "photo.gif", "photo.webp", "photo.tiff",
                             "photo.xyz", "photo"}) {
        write_bytes(dir / name, *png);
        auto r = img::decode_file(dir / name);
        EXPECT_FALSE(r.ok()) << name;
    }
}

TEST(ImageOps, BrokenFilesFailWithoutCrashing) {
    Scratch dir;
    const auto src = pattern(64, 48, PixelLayout::Rgba8, 0.5);
    struct Enc { const char* ext; std::vector<uint8_t> bytes; };
    std::vector<Enc> encs = {{"png", *img::encode_png(src)},   {"jpg", *img::encode_jpeg(src, 80)},
                             {"webp", *img::encode_webp(src, 80)}, {"tiff", *img::encode_tiff(src)},
                             {"gif", *img::encode_gif(src)},   {"bmp", *img::encode_bmp(src)},
                             {"ico", *img::encode_ico(src)}};
    for (const auto& e : encs) {
        SCOPED_TRACE(e.ext);
        ASSERT_TRUE(img::decode_file(dir / "x") .ok() == false);
        for (size_t keep : {size_t(0), size_t(1), size_t(8), e.bytes.size() / 2, e.bytes.size() - 10}) {
            std::vector<uint8_t> cut(e.bytes.begin(), e.bytes.begin() + long(keep));
            const fs::path p = dir / (std::string("cut.") + e.ext);
            write_bytes(p, cut);
            auto r = img::decode_file(p);
            EXPECT_FALSE(r.ok()) << "kept " << keep << " of " << e.bytes.size();
        }
    }
}

TEST(ImageOps, DecodeLimitIsCheckedFromTheHeader) {
    Scratch dir;
    // A PNG header that announces 20000 x 20000 RGBA (1.6 GB) and carries no pixels.
    auto png = *img::encode_png(pattern(4, 4, PixelLayout::Rgba8));
    // IHDR width and height sit at bytes 16..23; the CRC after them is recomputed by nobody,
    // so use a header-only read through a valid small file with patched size in a TIFF instead.
    auto tiff = *img::encode_tiff(pattern(20000, 1, PixelLayout::Rgba16));
    write_bytes(dir / "wide.tiff", tiff);
    EXPECT_TRUE(img::decode_file(dir / "wide.tiff").ok());
    // Patch the TIFF's ImageLength (tag 257) to 20000 rows: 20000*20000*8 bytes > 512 MiB.
    const bool le = tiff[0] == 'I';
    ASSERT_TRUE(le);
    const uint32_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (uint32_t(tiff[7]) << 24);
    const uint32_t n = tiff[ifd] | (tiff[ifd + 1] << 8);
    bool patched = false;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = ifd + 2 + i * 12;
        if ((tiff[at] | (tiff[at + 1] << 8)) == 257) {
            const uint16_t type = tiff[at + 2] | (tiff[at + 3] << 8);
            tiff[at + 8] = 20000 & 0xff;
            tiff[at + 9] = 20000 >> 8;
            if (type == 4) tiff[at + 10] = tiff[at + 11] = 0;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    write_bytes(dir / "huge.tiff", tiff);
    auto r = img::open_image(dir / "huge.tiff");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("limit"), std::string::npos) << r.error().full();
    (void)png;
}

TEST(ImageOps, FitSizeRoundsHalvesAwayAndKeepsAtLeastOnePixel) {
    struct Case { uint32_t w, h, bw, bh, ew, eh; };
    const Case cases[] = {
        {1000, 750, 333, 249, 332, 249}, {1000, 500, 256, 256, 256, 128}, {300, 300, 256, 256, 256, 256},
        {1000, 1, 100, 100, 100, 1},     {5, 3, 5, 3, 5, 3},               {3, 1, 1, 10, 1, 1},
        {1000, 750, 500, 375, 500, 375},
    };
    for (const auto& c : cases) {
        auto [w, h] = img::fit_size(c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    }
}

TEST(ImageOps, ResizeHitsTheExactSizeInEveryLayout) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 7}, {99, 2}, {640, 480}, {1001, 333}};
    for (PixelLayout l : {PixelLayout::Rgb8, PixelLayout::Rgba16, PixelLayout::La8, PixelLayout::Rgb32F}) {
        const auto src = pattern(317, 211, l);
        for (auto [w, h] : sizes)
            for (auto f : {img::Filter::Lanczos3, img::Filter::Triangle}) {
                auto out = *img::materialize(img::resize_exact(src, w, h, f));
                EXPECT_EQ(img::width_of(out), w);
                EXPECT_EQ(img::height_of(out), h);
                EXPECT_EQ(img::layout_of(out), l);
            }
    }
    // A flat image stays flat (no ringing, no off-by-one edges).
    const std::vector<uint8_t> grey(50 * 40 * 3, 77);
    auto flat = *img::materialize(img::resize_exact(img::from_rgb8(grey.data(), 50, 40), 13, 29));
    EXPECT_EQ(flat.min(), 77);
    EXPECT_EQ(flat.max(), 77);
}

// Our width reducer stands in for libvips' inside every 8-bit Lanczos-3 downsize, so its
// output must be libvips' own resize byte for byte: noise that swings from 0 to 255 (the
// clipping and the negative lobes), shrink factors from barely below 1 to just under the
// point where libvips box-shrinks first, both kernels (vector and plain), 1 to 4 bands, and
// sizes where a pixel lands at the last edge copy.
TEST(ImageOps, EightBitLanczosDownsizeIsLibvipsResizeByteForByte) {
    std::mt19937 rng(7);
    auto noise = [&](uint32_t w, uint32_t h, PixelLayout l) {
        std::vector<uint8_t> raw(size_t(w) * h * img::channel_count(l));
        for (auto& b : raw) b = uint8_t(rng() % 2 ? rng() % 256 : (rng() % 2) * 255);
        return img::from_raw(raw.data(), w, h, l);
    };
    struct Case { uint32_t w, h, to_w, to_h; };
    const Case cases[] = {
        {625, 47, 600, 45},   {2000, 9, 1920, 9},  {301, 41, 200, 41}, {301, 41, 150, 20}, {257, 33, 65, 11},
        {400, 31, 101, 31},   {97, 13, 1, 1},      {5, 200, 3, 50},    {1001, 17, 1000, 16}, {63, 9, 62, 10},
    };
    for (PixelLayout l : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8})
        for (const Case& c : cases) {
            const img::Image src = noise(c.w, c.h, l);
            const double hs = double(c.to_w) / c.w, vs = double(c.to_h) / c.h;
            const std::string what = fmt::format("{}x{} to {}x{}, {} bands", c.w, c.h, c.to_w, c.to_h,
                                                 img::channel_count(l));
            const vips::VImage theirs = src.resize(
                hs, vips::VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3));
            EXPECT_EQ(img::raw_bytes(img::resize_exact(src, c.to_w, c.to_h)), img::raw_bytes(theirs)) << what;
            // The width step alone, in both kernels, on what libvips' height step made.
            if (hs >= 1.0) continue;
            const vips::VImage tall =
                vs < 1.0 ? src.reducev(1.0 / vs, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0))
                         : vips::VImage(src);
            const vips::VImage reference =
                tall.reduceh(1.0 / hs, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0));
            for (auto code : {img::detail::ReduceCode::Best, img::detail::ReduceCode::Plain}) {
                const auto ours = img::detail::lanczos3_reduce_width(tall, 1.0 / hs, code);
                const bool prefers_libvips = double(c.w) / reference.width() >= 4.0;
                ASSERT_EQ(ours.has_value(), !prefers_libvips) << what;
                if (!ours) continue;
                EXPECT_EQ(img::raw_bytes(*ours), img::raw_bytes(reference)) << what;
                // A crop asks for regions that start right of the first column, where the
                // sample positions are stepped from another origin.
                if (reference.width() > 3) {
                    const int w = reference.width() - 3, h = reference.height();
                    EXPECT_EQ(img::raw_bytes(ours->extract_area(3, 0, w, h)),
                              img::raw_bytes(reference.extract_area(3, 0, w, h)))
                        << what << ", cropped";
                }
                // A consumer that works in tiles asks for narrow areas all along the rows,
                // the last ones reaching the edge copies.
                const vips::VImage tiled = ours->tilecache(
                    vips::VImage::option()->set("tile_width", 37)->set("tile_height", 5)->set("max_tiles", -1));
                EXPECT_EQ(img::raw_bytes(tiled), img::raw_bytes(reference)) << what << ", in tiles";
            }
        }
}

TEST(ImageOps, LayoutConversionsKeepValues) {
    const uint8_t rgba[] = {10, 20, 30, 40, 250, 128, 0, 255};
    const auto im = img::from_rgba8(rgba, 2, 1);
    EXPECT_EQ(pixel(img::convert_layout(im, PixelLayout::Rgba16), 0, 0), (std::vector<double>{2570, 5140, 7710, 10280}));
    EXPECT_EQ(pixel(img::convert_layout(im, PixelLayout::Rgb8), 1, 0), (std::vector<double>{250, 128, 0}));
    EXPECT_EQ(img::to_rgba8(img::convert_layout(img::convert_layout(im, PixelLayout::Rgba32F), PixelLayout::Rgba8)),
              std::vector<uint8_t>(rgba, rgba + 8));
    const auto gray = img::convert_layout(im, PixelLayout::La8);
    EXPECT_EQ(pixel(gray, 0, 0), (std::vector<double>{std::round(0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30), 40}));
    EXPECT_EQ(pixel(img::convert_layout(gray, PixelLayout::Rgb8), 0, 0), (std::vector<double>{19, 19, 19}));
}

TEST(ImageOps, RawBuffersRoundTrip) {
    std::vector<uint8_t> rgba(6 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 3);
    const auto im = img::from_rgba8(rgba.data(), 6, 4);
    EXPECT_EQ(img::to_rgba8(im), rgba);
    const auto rgb = img::to_rgb8(im);
    ASSERT_EQ(rgb.size(), 6u * 4 * 3);
    EXPECT_EQ(rgb[3], rgba[4]);
    const auto f = img::to_rgb_f32(im);
    EXPECT_FLOAT_EQ(f[4], rgba[5] / 255.0f);
    EXPECT_EQ(img::to_rgb8(img::from_rgb_f32(f.data(), 6, 4)), rgb);
}

TEST(ImageOps, BlurKeepsLayoutAndSize) {
    const auto src = pattern(30, 20, PixelLayout::Rgba16);
    const auto out = *img::materialize(img::gaussian_blur(src, 2.0));
    EXPECT_EQ(img::layout_of(out), PixelLayout::Rgba16);
    EXPECT_EQ(out.width(), 30);
    EXPECT_LT(out.deviate(), src.deviate());

    // The kernel reaches ceil(2 sigma) pixels, at any sample width: one bright 16-bit dot,
    // sigma 1, spreads two pixels and no further.
    std::vector<uint16_t> dot(9 * 9, 0);
    dot[4 * 9 + 4] = 65535;
    const auto spread = img::raw_bytes(*img::materialize(
        img::gaussian_blur(img::from_raw(dot.data(), 9, 9, PixelLayout::L16), 1.0)));
    std::vector<uint16_t> got(spread.size() / 2);
    std::memcpy(got.data(), spread.data(), spread.size());
    const double w0 = 1.0 / (1.0 + 2.0 * std::exp(-0.5) + 2.0 * std::exp(-2.0));
    EXPECT_NEAR(got[4 * 9 + 4], 65535.0 * w0 * w0, 1.0);
    EXPECT_GT(got[4 * 9 + 6], 0);
    EXPECT_EQ(got[4 * 9 + 7], 0);
}

}  // namespace
}  // namespace tarnwick
