#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_util.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick {
namespace {

using namespace testutil;

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An APP1 segment holding a small embedded JPEG (as an EXIF thumbnail does): its own FF D9
// lies before the main image's first scan.
std::vector<uint8_t> app1_with_thumbnail(const std::vector<uint8_t>& thumb) {
    std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), thumb.begin(), thumb.end());
    const size_t len = payload.size() + 2;
    std::vector<uint8_t> seg = {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len & 0xFF)};
    return concat(seg, payload);
}

// A JPEG is known whole by the end-of-image marker at its tail; what lies before the first
// scan (an embedded thumbnail's marker) or a long trailer after the image must not mislead it.
TEST(DecodeSource, JpegIsWholeOnlyWithItsEndMarker) {
    Scratch dir;
    // Small enough that the whole file, thumbnail included, lies within the tail looked at.
    const auto jpeg = *img::encode_jpeg(pattern(120, 90, img::PixelLayout::Rgb8), 90);
    const auto thumb = *img::encode_jpeg(pattern(16, 12, img::PixelLayout::Rgb8), 50);
    ASSERT_GT(jpeg.size(), 4000u);
    ASSERT_LT(jpeg.size(), 32u * 1024);
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    std::vector<uint8_t> with_thumb = {0xFF, 0xD8};
    with_thumb = concat(with_thumb, app1_with_thumbnail(thumb));
    with_thumb.insert(with_thumb.end(), jpeg.begin() + 2, jpeg.end());
    std::vector<uint8_t> long_trailer(200 * 1024);
    for (size_t i = 0; i < long_trailer.size(); ++i) long_trailer[i] = uint8_t(i * 7 + 3) == 0xFF ? 0 : uint8_t(i * 7 + 3);

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool whole;
    } cases[] = {
        {"as written", jpeg, true},
        {"padded with zeros", concat(jpeg, std::vector<uint8_t>(300, 0)), true},
        {"a trailer longer than the tail looked at", concat(jpeg, long_trailer), true},
        {"with a thumbnail", with_thumb, true},
        {"cut in the scan", {jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)}, false},
        {"end marker's last byte missing", {jpeg.begin(), jpeg.end() - 1}, false},
        {"with a thumbnail, cut in the scan", {with_thumb.begin(), with_thumb.end() - long(jpeg.size() / 3)}, false},
        {"cut in the scan, then zeros", concat({jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)},
                                               std::vector<uint8_t>(300, 0)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "t.jpg", c.bytes);
        auto decoded = img::decode_file(dir / "t.jpg");
        auto source = img::Source::open(dir / "t.jpg");
        if (c.whole) {
            ASSERT_TRUE(decoded.ok()) << decoded.error().full();
            EXPECT_EQ(img::width_of(*decoded), 120u);
            EXPECT_TRUE(source.ok());
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().message(), "Premature end of JPEG file");
            ASSERT_FALSE(source.ok());
            EXPECT_EQ(source.error().message(), "Premature end of JPEG file");
        }
    }
}

// Every step of a conversion reads the same bytes: the header and the decode at a smaller
// scale come from one source, and the decode keeps those bytes alive after the source goes.
TEST(DecodeSource, OneSourceServesHeaderAndScaledDecodes) {
    Scratch dir;
    write_bytes(dir / "p.jpg", *img::encode_jpeg(pattern(400, 300, img::PixelLayout::Rgb8), 90));
    img::Image half;
    {
        auto source = img::Source::open(dir / "p.jpg");
        ASSERT_TRUE(source.ok());
        EXPECT_EQ(source->decoder(), img::Decoder::Jpeg);
        auto header = img::read_header(*source);
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->width, 400u);
        auto opened = img::open_image(*source, img::DecodeOptions{2});
        ASSERT_TRUE(opened.ok());
        half = *opened;
    }
    auto pixels = img::materialize(half);
    ASSERT_TRUE(pixels.ok());
    EXPECT_EQ(img::width_of(*pixels), 200u);
    EXPECT_EQ(img::height_of(*pixels), 150u);
}

}  // namespace
}  // namespace tarnwick
