#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The JPEG with the size of its frame header replaced: the data no longer covers the frame.
std::vector<uint8_t> jpeg_claiming(std::vector<uint8_t> j, uint16_t w, uint16_t h) {
    size_t i = 2;
    while (i + 9 < j.size()) {
        const uint8_t m = j[i + 1];
        const size_t len = (size_t(j[i + 2]) << 8) | j[i + 3];
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            j[i + 5] = uint8_t(h >> 8), j[i + 6] = uint8_t(h);
            j[i + 7] = uint8_t(w >> 8), j[i + 8] = uint8_t(w);
            return j;
        }
        i += 2 + len;
    }
    ADD_FAILURE() << "no frame header";
    return j;
}

// The GIF with its screen and first frame claiming w x h.
std::vector<uint8_t> gif_claiming(std::vector<uint8_t> g, uint16_t w, uint16_t h) {
    auto put = [&](size_t at, uint16_t v) { g[at] = uint8_t(v), g[at + 1] = uint8_t(v >> 8); };
    put(6, w), put(8, h);
    size_t i = 13;
    if (g[10] & 0x80) i += 3u * (2u << (g[10] & 7));
    while (g[i] == 0x21) {
        i += 2;
        while (g[i]) i += g[i] + 1u;
        ++i;
    }
    EXPECT_EQ(g[i], 0x2C);
    put(i + 5, w), put(i + 7, h);
    return g;
}

enum class PngDamage { DataByte, Checksum };

// The PNG with one byte of its first image-data chunk changed: either a byte of the
// compressed data (the checksum no longer matches) or the checksum itself.
std::vector<uint8_t> png_damaged(std::vector<uint8_t> p, PngDamage damage) {
    size_t i = 8;
    while (i + 12 <= p.size()) {
        const uint32_t len = be32_at(p, i);
        if (std::memcmp(&p[i + 4], "IDAT", 4) == 0) {
            if (damage == PngDamage::DataByte) p[i + 8 + len / 2] ^= 0x55;
            else p[i + 8 + len] ^= 0x01;
            return p;
        }
        i += 12 + len;
    }
    ADD_FAILURE() << "no IDAT";
    return p;
}

// The JPEG with bytes of its compressed data flipped: libjpeg only warns about it and would
// fill the rest with grey.
std::vector<uint8_t> jpeg_scan_damaged(std::vector<uint8_t> j) {
    for (size_t i = 2; i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) {
            const size_t mid = i + (j.size() - i) / 2;
            for (size_t k = mid; k < mid + 16 && k + 2 < j.size(); ++k) j[k] ^= 0x5A;
            return j;
        }
    ADD_FAILURE() << "no SOS";
    return j;
}

TEST(Decode, DamagedImageDataIsAFailureEveryTime) {
    Scratch dir;
    const auto jpeg = *img::encode_jpeg(pattern(64, 48, PixelLayout::Rgb8), 80);
    const auto big_jpeg = *img::encode_jpeg(pattern(256, 256, PixelLayout::Rgb8), 80);
    const auto gif = *img::encode_gif(pattern(64, 48, PixelLayout::Rgb8));
    // Large enough that several of the library's threads take part in the decode.
    const auto png = *img::encode_png(pattern(1024, 1024, PixelLayout::Rgb8));
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"large.jpg", jpeg_claiming(jpeg, 3000, 3000)},
        {"data.jpg", jpeg_scan_damaged(big_jpeg)},
        {"large.gif", gif_claiming(gif, 3000, 3000)},
        {"data.png", png_damaged(png, PngDamage::DataByte)},
        {"crc.png", png_damaged(png, PngDamage::Checksum)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, c.bytes);
        for (int run = 0; run < 20; ++run) {
            const auto whole = img::decode_file(dir / c.name);
            ASSERT_FALSE(whole.ok()) << "run " << run;
            // A decode at a reduced size reads the same data and fails as the full one does.
            const auto source = img::Source::open(dir / c.name);
            const auto reduced = source.ok() ? img::decode_whole(*source, {8}) : Result<img::Image>(source.error());
            ASSERT_FALSE(reduced.ok()) << "run " << run;
            EXPECT_EQ(reduced.error().full(), whole.error().full());
            // Through the pipeline too, with a resize in between decode and encode.
            ConversionConfig cfg;
            cfg.input_path = dir / c.name;
            cfg.output_path = dir / "out";
            cfg.target_formats = {OutputFormat::Png};
            cfg.max_width = 500;
            auto r = convert_image_no_cancel(cfg);
            ASSERT_FALSE(r.ok()) << "run " << run;
            const auto chain = r.error().chain();
            ASSERT_GE(chain.size(), 3u) << r.error().full();
            EXPECT_EQ(chain[0], "Failed to load image: " + cfg.input_path.string());
            EXPECT_FALSE(fs::exists(dir / "out.png"));
        }
    }
    // The undamaged files still decode.
    for (const auto& [name, bytes] : std::vector<Case>{{"ok.jpg", jpeg}, {"ok.gif", gif}, {"ok.png", png}}) {
        write_bytes(dir / name, bytes);
        EXPECT_TRUE(img::decode_file(dir / name).ok()) << name;
    }
}

// An icon file holding one PNG entry per image, in the given order.
std::vector<uint8_t> multi_icon(const std::vector<img::Image>& images) {
    std::vector<std::vector<uint8_t>> pngs;
    for (const auto& im : images) pngs.push_back(*img::encode_png(im));
    std::vector<uint8_t> out = {0, 0, 1, 0, uint8_t(images.size()), 0};
    auto put16 = [&](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    uint32_t offset = uint32_t(6 + 16 * images.size());
    for (size_t k = 0; k < images.size(); ++k) {
        const uint32_t w = img::width_of(images[k]), h = img::height_of(images[k]);
        out.push_back(uint8_t(w == 256 ? 0 : w)), out.push_back(uint8_t(h == 256 ? 0 : h));
        out.push_back(0), out.push_back(0);
        put16(1), put16(32);
        put32(uint32_t(pngs[k].size())), put32(offset);
        offset += uint32_t(pngs[k].size());
    }
    for (const auto& p : pngs) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Decode, MultiSizeIconIsReadAtItsLargestEntry) {
    Scratch dir;
    const std::vector<std::vector<uint32_t>> orders = {{16, 32, 48, 256}, {48, 256, 16}, {32, 16}};
    for (const auto& sizes : orders) {
        std::vector<img::Image> images;
        for (uint32_t s : sizes) images.push_back(pattern(s, s, PixelLayout::Rgba8));
        const fs::path p = dir / "favicon.ico";
        write_bytes(p, multi_icon(images));
        auto im = img::decode_file(p);
        ASSERT_TRUE(im.ok()) << im.error().full();
        const uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
        EXPECT_EQ(img::width_of(*im), largest);
        EXPECT_EQ(img::height_of(*im), largest);
    }
}

TEST(Decode, DecodedImagesCarryNoMetadataOfTheirFile) {
    Scratch dir;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    const fs::path p = dir / "gps.jpg";
    write_bytes(p, with_exif(plain, build_tiff({{274, 3, {6}, {}}, {271, 2, {}, "Cam"}}, {{1, 2, {}, "N"}})));
    auto im = img::decode_file(p);
    ASSERT_TRUE(im.ok()) << im.error().full();
    for (const char* field : {"exif-data", "orientation", "exif-ifd0-Make", "xmp-data"})
        EXPECT_EQ(im->get_typeof(field), GType(0)) << field;
    // A WebP saved from it (lossless, as the thumbnails are, or lossy) keeps nothing of the
    // source: no EXIF chunk at all, so no GPS, no camera and no orientation.
    for (const bool lossless : {true, false}) {
        auto webp = img::encode_any(*im, OutputFormat::WebP, {80, lossless});
        ASSERT_TRUE(webp.ok()) << webp.error().full();
        ASSERT_GE(webp->size(), 12u);
        ASSERT_EQ(std::string(webp->begin(), webp->begin() + 4), "RIFF");
        std::vector<std::string> chunks;
        for (size_t at = 12; at + 8 <= webp->size();) {
            chunks.emplace_back(webp->begin() + long(at), webp->begin() + long(at) + 4);
            const size_t n = size_t((*webp)[at + 4]) | size_t((*webp)[at + 5]) << 8 |
                             size_t((*webp)[at + 6]) << 16 | size_t((*webp)[at + 7]) << 24;
            at += 8 + n + (n & 1);
        }
        ASSERT_FALSE(chunks.empty()) << lossless;
        EXPECT_EQ(chunks.back(), lossless ? "VP8L" : "VP8 ") << lossless;
        for (const auto& c : chunks) EXPECT_TRUE(c != "EXIF" && c != "XMP ") << c << " lossless=" << lossless;
        const auto back = vips::VImage::new_from_buffer(webp->data(), webp->size(), "");
        EXPECT_EQ(back.width(), 40);
        EXPECT_EQ(back.height(), 30);
    }
}

// No output of a turned image carries the orientation that was applied to its pixels.
TEST(Decode, NoOutputCarriesAnAppliedOrientation) {
    Scratch dir;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    const fs::path in = dir / "rot6.jpg";
    write_bytes(in, with_exif(plain, build_tiff({{274, 3, {6}, {}}})));
    ConversionConfig cfg;
    cfg.input_path = in;
    cfg.output_path = dir / "out";
    cfg.target_formats = {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::WebP, OutputFormat::Tiff,
                          OutputFormat::Gif, OutputFormat::Bmp, OutputFormat::Ico};
    cfg.auto_rotate = true;
    for (bool preserve : {false, true}) {
        cfg.preserve_exif = preserve;
        auto r = convert_image_no_cancel(cfg);
        ASSERT_TRUE(r.ok()) << r.error().full();
        for (const auto& out : r->output_paths) {
            SCOPED_TRACE(out.string());
            // The library's own reading, without our decoder's clean-up.
            const auto raw = vips::VImage::new_from_file(out.c_str());
            EXPECT_TRUE(raw.get_typeof("orientation") == 0 || raw.get_int("orientation") == 1);
            EXPECT_EQ(raw.width(), 30);
            auto o = read_exif_orientation(out);
            ASSERT_TRUE(o.ok());
            EXPECT_TRUE(!o->has_value() || **o == 1) << **o;
        }
    }
}

// The whole image decoded into memory (at full size, a half and an eighth) has the layout, the
// size and the pixels that libvips' loader gives at the same factor.
void expect_loaders_pixels(const fs::path& p, PixelLayout layout) {
    const auto source = img::Source::open(p);
    ASSERT_TRUE(source.ok()) << source.error().full();
    for (int shrink : {1, 2, 8}) {
        SCOPED_TRACE(shrink);
        auto ours = img::decode_whole(*source, {shrink});
        ASSERT_TRUE(ours.ok()) << ours.error().full();
        auto opened = img::open_image(p, {shrink});
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        auto theirs = img::materialize(*opened);
        ASSERT_TRUE(theirs.ok()) << theirs.error().full();
        EXPECT_EQ(img::layout_of(*ours), layout);
        EXPECT_EQ(img::layout_of(*ours), img::layout_of(*theirs));
        EXPECT_EQ(img::width_of(*ours), img::width_of(*theirs));
        EXPECT_EQ(img::height_of(*ours), img::height_of(*theirs));
        EXPECT_EQ(img::raw_bytes(*ours), img::raw_bytes(*theirs));
    }
}

// Gray and colour JPEGs are decoded by libjpeg straight into the image; the pixels must be
// the ones the library's loader reads (as it still does for a resize), whatever the file's
// sampling, scan order or restart markers, at full and at a reduced size. CMYK goes to the
// loader, which makes it sRGB.
TEST(Decode, JpegDecodedDirectlyMatchesTheLibraryLoader) {
    Scratch dir;
    struct Case {
        const char* name;
        PixelLayout layout;
        const char* options;
    };
    const Case cases[] = {
        {"baseline", PixelLayout::Rgb8, "[Q=80,strip]"},
        {"full-colour", PixelLayout::Rgb8, "[Q=95,strip]"},
        {"progressive", PixelLayout::Rgb8, "[Q=80,interlace,strip]"},
        {"restarts", PixelLayout::Rgb8, "[Q=80,restart_interval=1,strip]"},
        {"gray", PixelLayout::L8, "[Q=85,strip]"},
        {"cmyk", PixelLayout::Rgb8, "[Q=85,strip]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vips::VImage src = pattern(61, 37, c.layout);
        if (std::string_view(c.name) == "cmyk") src = src.colourspace(VIPS_INTERPRETATION_CMYK);
        const fs::path p = dir / (std::string(c.name) + ".jpg");
        src.write_to_file((p.string() + c.options).c_str());
        expect_loaders_pixels(p, c.layout);
    }
}

// The JPEG bytes with a JFIF block (density unit, horizontal and vertical density) after SOI.
std::vector<uint8_t> with_jfif(const std::vector<uint8_t>& jpeg, uint8_t unit, uint16_t x, uint16_t y) {
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, unit,
                                uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), 0, 0};
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// A JPEG decoded directly carries the resolution the library's loader reads (a TIFF output
// writes it): 72 dpi, or the JFIF density, or the EXIF resolution over both.
TEST(Decode, JpegDecodedDirectlyKeepsTheLoadersResolution) {
    Scratch dir;
    const auto jpeg = *img::encode_jpeg(pattern(16, 8, PixelLayout::Rgb8), 80);
    auto exif = [&](const std::vector<uint8_t>& j, std::vector<TiffEntry> entries) {
        return with_exif(j, build_tiff(std::move(entries)));
    };
    const TiffEntry x240{0x011A, 5, {240, 1}, ""}, y120{0x011B, 5, {120, 1}, ""};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"none", jpeg},
        {"aspect", with_jfif(jpeg, 0, 2, 3)},
        {"dpi", with_jfif(jpeg, 1, 300, 150)},
        {"dpcm", with_jfif(jpeg, 2, 100, 50)},
        {"dpi-1", with_jfif(jpeg, 1, 1, 1)},
        {"exif-inch", exif(jpeg, {x240, y120, {0x0128, 3, {2}, ""}})},
        {"exif-cm", exif(jpeg, {x240, y120, {0x0128, 3, {3}, ""}})},
        {"exif-none", exif(jpeg, {x240, y120, {0x0128, 3, {1}, ""}})},
        {"exif-no-unit", exif(jpeg, {x240, y120})},
        {"exif-bad-unit", exif(jpeg, {x240, y120, {0x0128, 3, {4}, ""}})},
        {"exif-over-jfif", exif(with_jfif(jpeg, 2, 100, 100), {x240, y120, {0x0128, 3, {3}, ""}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".jpg");
        write_bytes(p, c.bytes);
        auto ours = img::decode_file(p);
        ASSERT_TRUE(ours.ok()) << ours.error().full();
        auto opened = img::open_image(p);
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        const img::Image& theirs = *opened;
        EXPECT_DOUBLE_EQ(ours->xres(), theirs.xres());
        EXPECT_DOUBLE_EQ(ours->yres(), theirs.yres());
        auto unit = [](const img::Image& im) {
            const char* u = nullptr;
            return vips_image_get_typeof(im.get_image(), "resolution-unit") &&
                           vips_image_get_string(im.get_image(), "resolution-unit", &u) == 0
                       ? std::string(u)
                       : std::string("-");
        };
        EXPECT_EQ(unit(*ours), unit(theirs));
    }
}

// A still WebP is decoded by libwebp straight into the returned image: the pixels must be the
// ones libvips' own loader gives, with and without alpha, lossy and lossless.
TEST(Decode, StillWebPDecodedDirectlyMatchesTheLibraryLoader) {
    Scratch dir;
    struct Case {
        PixelLayout layout;
        bool lossless;
    };
    for (const Case c : {Case{PixelLayout::Rgb8, false}, Case{PixelLayout::Rgba8, false},
                         Case{PixelLayout::Rgb8, true}, Case{PixelLayout::Rgba8, true}}) {
        const auto src = pattern(61, 37, c.layout, 0.25);
        auto bytes = c.lossless ? img::encode_webp_lossless(src) : img::encode_webp(src, 80);
        ASSERT_TRUE(bytes.ok()) << bytes.error().full();
        const fs::path p = dir / "still.webp";
        write_bytes(p, *bytes);
        SCOPED_TRACE(std::string(img::layout_name(c.layout)) + (c.lossless ? " lossless" : " lossy"));
        expect_loaders_pixels(p, c.layout);
    }
}

}  // namespace
}  // namespace tarnwick
