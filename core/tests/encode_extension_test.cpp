// Encoding by file extension: every extension reaches a real encoder whose file decodes
// back to the picture; the simple exchange formats are checked byte for byte.

#include <gtest/gtest.h>

#include "avif_test_util.hpp"
#include "image_test_util.hpp"
#include "tarnwick/image/image_ops.hpp"

using namespace tarnwick;
using namespace tarnwick::img;
using tarnwick::testutil::pattern;

namespace {

// Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more moved up 24
// places would overrun a signed int. Bytes 00 00 00 05 give 5. The caller must leave four bytes
// from at onward.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A QOI decoder written from the format's published description, for the round trip.
std::vector<uint8_t> decode_qoi(const std::vector<uint8_t>& b, uint32_t& w, uint32_t& h) {
    w = be32(b, 4), h = be32(b, 8);
    std::vector<uint8_t> out;
    uint8_t index[64][4] = {};
    uint8_t px[4] = {0, 0, 0, 255};
    size_t p = 14;
    int run = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        if (run > 0) {
            --run;
        } else {
            const uint8_t t = b[p++];
            // The two full-byte tags have to be tested ahead of the two-bit ones: 0xfe and 0xff
            // also begin with bits 11 and would otherwise be taken for runs.
            if (t == 0xfe) {
                px[0] = b[p++], px[1] = b[p++], px[2] = b[p++];
            } else if (t == 0xff) {
                px[0] = b[p++], px[1] = b[p++], px[2] = b[p++], px[3] = b[p++];
            } else if ((t & 0xc0) == 0x00) {
                std::copy(index[t], index[t] + 4, px);
            } else if ((t & 0xc0) == 0x40) {
                // A two-bit field holds a step from -2 to 1, stored with 2 added, and the sums
                // wrap at 8 bits. 0x7e adds 1, 1 and 0, turning (10, 11, 30) into (11, 12, 30).
                px[0] += ((t >> 4) & 3) - 2, px[1] += ((t >> 2) & 3) - 2, px[2] += (t & 3) - 2;
            } else if ((t & 0xc0) == 0x80) {
                const uint8_t t2 = b[p++];
                // Green's step spans -32 to 31, and red and blue are coded relative to it. Bytes
                // 0xa5 0x97 give green +5, red 5 - 8 + 9 = +6 and blue 5 - 8 + 7 = +4.
                const int vg = (t & 0x3f) - 32;
                px[0] += vg - 8 + ((t2 >> 4) & 0x0f), px[1] += vg, px[2] += vg - 8 + (t2 & 0x0f);
            } else {
                // The count leaves out the pixel appended in this same turn, so 0xc0 stands for
                // one pixel and 0xfd for 62.
                run = t & 0x3f;
            }
            // Encoder and decoder must file colours under the same slots in the same order, or a
            // later index chunk fetches the wrong one. Opaque black lands in slot 2805 % 64 = 53.
            const int slot = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
            std::copy(px, px + 4, index[slot]);
        }
        out.insert(out.end(), px, px + 4);
    }
    // The loop stops at the pixel count and never looks at the end marker, so the marker needs its
    // own check.
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 1}));
    return out;
}

TEST(EncodeForExtension, EveryExtensionDecodesBack) {
    const Image rgba = pattern(9, 7, PixelLayout::Rgba8, 0.5);
    // Extensions with a decoder in libvips: the file must come back at its size.
    for (const char* ext : {"png", "apng", "jpg", "jpeg", "jfif", "webp", "gif", "tif", "tiff", "bmp", "ico", "tga",
                            "pgm", "ppm", "pnm", "pbm", "hdr", "exr", "avif"}) {
        SCOPED_TRACE(ext);
        auto bytes = encode_for_extension(rgba, ext);
        ASSERT_TRUE(bytes.ok()) << bytes.error().full();
        load_magick_module();
        auto back = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
        EXPECT_EQ(back.width(), 9);
        EXPECT_EQ(back.height(), 7);
    }
    auto jpeg = vips::VImage::new_from_buffer(encode_for_extension(rgba, "jpg")->data(),
                                              encode_for_extension(rgba, "jpg")->size(), "");
    EXPECT_EQ(jpeg.bands(), 3) << "JPEG drops the alpha channel";
}

TEST(EncodeForExtension, SimpleFormatsByteForByte) {
    const Image rgba = pattern(5, 3, PixelLayout::Rgba8, 0.5);
    const auto px = to_rgba8(rgba);

    auto qoi = encode_for_extension(rgba, "qoi");
    ASSERT_TRUE(qoi.ok());
    EXPECT_EQ(std::string(qoi->begin(), qoi->begin() + 4), "qoif");
    EXPECT_EQ((*qoi)[12], 4) << "four channels";
    uint32_t w = 0, h = 0;
    EXPECT_EQ(decode_qoi(*qoi, w, h), px);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 3u);
    // A run longer than one chunk, then colours met before (the index) and small steps.
    std::vector<uint8_t> strip;
    // One run chunk covers at most 62 pixels, so the 69 repeats after the first pixel need a
    // second chunk.
    for (int i = 0; i < 70; ++i) strip.insert(strip.end(), {10, 20, 30, 255});
    // The second 200 can come from the index: its colour sits in slot 12, and the two colours in
    // between go to slots 28 and 36. From 10 to 11 is a step of 1, 1, 0, small enough for the
    // one-byte difference chunk.
    for (uint8_t v : {200, 10, 11, 200, 90}) strip.insert(strip.end(), {v, uint8_t(v + 1), 30, 255});
    auto runs = encode_for_extension(from_rgba8(strip.data(), 75, 1), "qoi");
    ASSERT_TRUE(runs.ok());
    EXPECT_EQ(decode_qoi(*runs, w, h), strip);

    auto ff = encode_for_extension(rgba, "ff");
    ASSERT_TRUE(ff.ok());
    EXPECT_EQ(std::string(ff->begin(), ff->begin() + 8), "farbfeld");
    EXPECT_EQ(be32(*ff, 8), 5u);
    EXPECT_EQ(be32(*ff, 12), 3u);
    // 16 header bytes and 15 pixels of four 16-bit channels make 136 bytes. This must hold before
    // the loop below may index by px.
    ASSERT_EQ(ff->size(), 16 + 5 * 3 * 8u);
    for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ((*ff)[16 + 2 * i], px[i]) << i;  // 8-bit x 257 = same high byte

    auto pam = encode_for_extension(rgba, "pam");
    ASSERT_TRUE(pam.ok());
    const std::string head = "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    EXPECT_EQ(std::string(pam->begin(), pam->begin() + head.size()), head);
    EXPECT_EQ(std::vector<uint8_t>(pam->begin() + head.size(), pam->end()), px);

    auto tga = encode_for_extension(rgba, "tga");
    ASSERT_TRUE(tga.ok());
    // Type 2 is uncompressed true colour, and with no ID field or colour map the pixels start
    // right after the 18-byte header. Bytes 18 to 21 are then blue, green, red and alpha of the
    // first pixel.
    EXPECT_EQ((*tga)[2], 2);
    EXPECT_EQ((*tga)[16], 32);
    EXPECT_EQ((*tga)[18], px[2]) << "blue first";
    EXPECT_EQ((*tga)[21], px[3]);
}

// AVIF is lossy: the file must decode with libavif itself, at the size, with alpha exactly
// when the source has it, and with colours near the source's (a smooth picture, so that
// quality 80 keeps them within a few levels).
TEST(EncodeForExtension, AvifDecodesWithLibavif) {
    std::vector<uint8_t> smooth;
    // No channel wraps: red ends at 31 * 8 = 248, green at 23 * 10 = 230, and alpha falls no lower
    // than 255 - 92 = 163. A wrap would put a hard edge into the picture.
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 32; ++x) smooth.insert(smooth.end(), {uint8_t(x * 8), uint8_t(y * 10), 128, uint8_t(255 - y * 4)});
    const Image rgba = from_rgba8(smooth.data(), 32, 24);
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "RGBA" : "RGB");
        const Image source = alpha ? rgba : convert_layout(rgba, PixelLayout::Rgb8);
        auto bytes = encode_for_extension(source, "avif");
        ASSERT_TRUE(bytes.ok()) << bytes.error().full();
        EXPECT_EQ(std::string(bytes->begin() + 4, bytes->begin() + 12), "ftypavif");
        const testutil::AvifPicture back = testutil::decode_avif(*bytes);
        ASSERT_EQ(back.error, "");
        EXPECT_EQ(back.width, 32u);
        EXPECT_EQ(back.height, 24u);
        EXPECT_EQ(back.depth, 8u);
        EXPECT_EQ(back.has_alpha, alpha);
        const std::vector<uint8_t> want = to_rgba8(source);
        ASSERT_EQ(back.rgba.size(), want.size());
        double error = 0;
        for (size_t i = 0; i < want.size(); ++i) error += std::abs(int(back.rgba[i]) - int(want[i]));
        // The mean runs over all 32 * 24 * 4 = 3072 samples, alpha included, so the summed
        // difference must stay below 9216.
        EXPECT_LT(error / double(want.size()), 3.0) << "mean difference per sample";
    }
}

TEST(EncodeForExtension, UnknownAndMissingExtensionsFail) {
    const Image rgb = pattern(4, 4, PixelLayout::Rgb8);
    EXPECT_EQ(encode_for_extension(rgb, "dds").error().message(),
              "The file extension .dds was not recognized as an image format");
    EXPECT_FALSE(encode_for_extension(rgb, "").ok());
}

}  // namespace
