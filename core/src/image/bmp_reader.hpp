#pragma once
// BMP files read from their bytes straight into the caller's buffer: the core, info, V4 and
// V5 headers; 1, 4 and 8-bit palettes (stored or run-length compressed), 16 and 32-bit pixels
// with or without bit masks, 24-bit pixels; rows bottom-up or top-down. The result is 8-bit
// RGB, or RGBA when the file's masks give an alpha channel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tarnwick/base/error.hpp"

namespace tarnwick::img::detail {

struct BmpLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    int bands = 3;
    bool top_down = false;
    int bits = 0;              // bits per stored pixel
    uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3/6 bit masks
    size_t pixels_at = 0;      // offset of the pixel data
    size_t row_bytes = 0;      // stored row length (uncompressed)
    std::array<uint32_t, 4> masks{};  // red, green, blue, alpha (16 and 32-bit pixels)
    const uint8_t* palette = nullptr;
    uint32_t palette_count = 0;
    int palette_entry = 4;     // bytes per palette entry (3 in the oldest header)
    bool icon = false;         // an icon's image
    bool mask_alpha = false;   // alpha from the icon's 1-bit mask at `mask_at`
    size_t mask_at = 0;
};

// Reads and checks the headers: every size must fit the file, and what this reader does not
// support (embedded JPEG/PNG, unusual depths) is refused here, before anything is allocated.
Result<BmpLayout> scan_bmp(const uint8_t* data, size_t size);
// The same for the image of an icon entry: a DIB header at `at`, its palette, its colours and
// its transparency mask, all inside `size`.
Result<BmpLayout> scan_icon_dib(const uint8_t* data, size_t size, size_t at);

// Decodes the pixels into `out`: width x height pixels of `bands` bytes, rows packed, top row
// first. `done_with(from, to)`, when set, is told of the file's bytes as the decoder leaves
// them behind.
Status decode_bmp(const uint8_t* data, size_t size, const BmpLayout& layout, uint8_t* out,
                  const std::function<void(size_t, size_t)>& done_with = {});

}  // namespace tarnwick::img::detail
