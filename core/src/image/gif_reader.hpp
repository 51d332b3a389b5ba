#pragma once
// The first frame of a GIF, read from the file's bytes straight into the caller's buffer
// (giflib does the LZW decoding). The result is what libvips' GIF loader gives for page 0:
// the same canvas size, the same RGB or RGBA choice, the same colours.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tarnwick/base/error.hpp"

namespace tarnwick::img::detail {

struct GifLayout {
    // The canvas the first frame is drawn on.
    uint32_t width = 0;
    uint32_t height = 0;
    // 4 when any frame of the file has a transparent colour, else 3.
    int bands = 3;

    // The first frame: its place on the canvas and where its colours come from.
    uint32_t frame_x = 0, frame_y = 0, frame_w = 0, frame_h = 0;
    bool interlaced = false;
    int transparent = -1;                // colour index left transparent, or -1
    const uint8_t* colours = nullptr;    // RGB triples inside the file, or null
    uint32_t colour_count = 0;
};

// Walks the file's blocks without decoding pixels: the canvas, the first frame, whether any
// frame is transparent. A file that ends inside the first frame, or whose first frame holds
// fewer pixels than it declares, is refused here.
Result<GifLayout> scan_gif(const uint8_t* data, size_t size);

// Decodes the first frame into `out`: width x height pixels of `bands` bytes, rows packed.
// Damaged data is an error with giflib's text. `done_with(from, to)`, when set, is told of
// the file's bytes as the decoder leaves them behind.
Status decode_gif(const uint8_t* data, size_t size, const GifLayout& layout, uint8_t* out,
                  const std::function<void(size_t, size_t)>& done_with = {});

}  // namespace tarnwick::img::detail
