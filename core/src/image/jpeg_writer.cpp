#include "tarnwick/image/encode.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "image/jpeg_detail.hpp"
#include "image/vips_detail.hpp"

namespace tarnwick::img {
using vips::VError;
using namespace detail;

namespace {

// The compressor's whole run, kept apart from anything with a destructor: a libjpeg error
// leaves through longjmp. Answers false with the library's message in `failure.text`.
bool compress(const uint8_t* pixels, uint32_t w, uint32_t h, int components, int quality, JpegErrors& failure,
              unsigned char*& out, unsigned long& out_size) {
    jpeg_compress_struct c{};
    c.err = jpeg_errors(failure, false);
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Nothing of the source rides along, not even a JFIF block: baseline, standard Huffman
    // tables, and full-resolution colour from quality 90 up (half below it).
    c.write_JFIF_header = FALSE;
    c.optimize_coding = FALSE;
    if (components == 3 && quality >= 90)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    const size_t stride = size_t(w) * size_t(components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(c.next_scanline) * stride;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

}  // namespace

// libjpeg directly rather than libvips' saver: the image is in memory already, and the saver
// would start its worker threads to read it back, which costs a small image more than its
// compression. The bytes are the ones libvips writes with the same settings.
Result<std::vector<uint8_t>> encode_jpeg(const Image& im, uint8_t quality) {
    ensure_vips();
    // JPEG keeps 8-bit gray or RGB: alpha is dropped, deeper samples reduced.
    const PixelLayout l = layout_of(im);
    const PixelLayout target = is_gray(l) ? PixelLayout::L8 : PixelLayout::Rgb8;
    PixelBlock px;
    try {
        px = pixel_block(l == target ? im : convert_layout(im, target));
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    const uint32_t w = width_of(im), h = height_of(im);
    JpegErrors failure;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const bool ok = compress(px.data, w, h, target == PixelLayout::L8 ? 1 : 3, std::clamp<int>(quality, 1, 100),
                             failure, out, out_size);
    std::vector<uint8_t> bytes;
    if (ok) bytes.assign(out, out + out_size);
    std::free(out);
    if (!ok) return Error(std::string("JPEG encoding failed: ") + failure.text);
    return bytes;
}

}  // namespace tarnwick::img
