// The AI pixel buffer: its geometry works for every channel count, and the conversions and
// resampling agree with the image module's own.

#include "ai/ai_image.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarnwick;

namespace {

// Every sample distinct enough that a wrong stride or offset shows.
ai::Image8 numbered(uint32_t w, uint32_t h, uint32_t c) {
    ai::Image8 img(w, h, c);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = uint8_t(i * 7 + 3);
    return img;
}

bool same_pixel(const uint8_t* a, const uint8_t* b, uint32_t channels) { return std::memcmp(a, b, channels) == 0; }

}  // namespace

TEST(AiImage, CropPasteAndMirrorKeepEveryChannel) {
    for (uint32_t c : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(c);
        const ai::Image8 src = numbered(7, 5, c);

        const ai::Image8 piece = ai::crop(src, 2, 1, 4, 3);
        ASSERT_EQ(piece.channels, c);
        ASSERT_EQ(piece.px.size(), size_t(4) * 3 * c);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 4; ++x) EXPECT_TRUE(same_pixel(piece.at(x, y), src.at(x + 2, y + 1), c));

        ai::Image8 target(7, 5, c);
        ai::paste(target, piece, 2, 1);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 7; ++x) {
                const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
                if (inside)
                    EXPECT_TRUE(same_pixel(target.at(x, y), src.at(x, y), c)) << x << "," << y;
                else
                    EXPECT_EQ(target.at(x, y)[0], 0) << "outside the piece untouched at " << x << "," << y;
            }

        const ai::Image8 m = ai::mirror(src);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 7; ++x) EXPECT_TRUE(same_pixel(m.at(6 - x, y), src.at(x, y), c));
    }
}

TEST(AiImage, ResizeAgreesWithTheImageModule) {
    img::ensure_vips();
    for (uint32_t c : {1u, 3u, 4u}) {
        SCOPED_TRACE(c);
        const ai::Image8 src = numbered(37, 23, c);
        for (img::Filter filter : {img::Filter::Lanczos3, img::Filter::Triangle}) {
            const ai::Image8 via_buffer = ai::resize(src, 16, 30, filter);
            const ai::Image8 via_image = ai::resized_image8(ai::image_of(src), c, 16, 30, filter);
            ASSERT_EQ(via_buffer.width, 16u);
            ASSERT_EQ(via_buffer.height, 30u);
            ASSERT_EQ(via_buffer.channels, c);
            EXPECT_EQ(via_buffer.px, via_image.px);
        }
        EXPECT_EQ(ai::resize(src, 37, 23, img::Filter::Lanczos3).px, src.px) << "same size: unchanged";
        const ai::Image8 none = ai::resize(src, 0, 9, img::Filter::Lanczos3);
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(none.px.empty());
    }
}

TEST(AiImage, ConversionFollowsTheImageLayouts) {
    img::ensure_vips();
    // A 16-bit gray+alpha picture: gray spreads to three channels, samples scale by 1/257
    // rounded, alpha is kept; asking for RGB drops the alpha.
    const uint16_t samples[] = {0, 65535, 257 * 10 + 128, 257 * 200};
    const img::Image la16 = img::from_raw(samples, 2, 1, img::PixelLayout::La16);
    const ai::Image8 rgba = ai::image8_of(la16, 4);
    EXPECT_EQ(rgba.px, (std::vector<uint8_t>{0, 0, 0, 255, 10, 10, 10, 200}));
    const ai::Image8 rgb = ai::image8_of(la16, 3);
    EXPECT_EQ(rgb.px, (std::vector<uint8_t>{0, 0, 0, 10, 10, 10}));
    // And back: a buffer becomes an image of the matching layout with the same bytes.
    const img::Image back = ai::image_of(rgb);
    EXPECT_EQ(img::layout_of(back), img::PixelLayout::Rgb8);
    EXPECT_EQ(img::raw_bytes(back), rgb.px);
}
