#include "tarnwick/image/encode.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "image/jpeg_detail.hpp"  // jpeglib.h, which jerror.h needs first

#include <jerror.h>

#include "image/vips_detail.hpp"
#include "tarnwick/logging/log.hpp"

namespace tarnwick::img {
using vips::VError;
using namespace detail;

namespace {

// libjpeg's output straight into a vector that the caller owns (libjpeg's own memory
// destination hands its buffer back only when the compression finishes, so one that stops
// half way would leave it lost).
struct VectorDestination {
    jpeg_destination_mgr pub{};  // first, so that libjpeg's pointer to it leads back here
    std::vector<uint8_t>* out = nullptr;
};

// Grows the vector to `size` bytes and points libjpeg at the part from `used` on; an
// allocation that fails is libjpeg's out-of-memory error.
void grow(j_compress_ptr c, size_t used, size_t size) {
    auto* d = reinterpret_cast<VectorDestination*>(c->dest);
    try {
        d->out->resize(size);
    } catch (const std::bad_alloc&) {
        c->err->msg_code = JERR_OUT_OF_MEMORY;
        c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
    }
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = size - used;
}

void destination_init(j_compress_ptr c) { grow(c, 0, 65536); }

boolean destination_full(j_compress_ptr c) {
    const size_t used = reinterpret_cast<VectorDestination*>(c->dest)->out->size();
    grow(c, used, used * 2);
    return TRUE;
}

void destination_done(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDestination*>(c->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// The compressor's whole run, kept apart from anything with a destructor: a libjpeg error
// leaves through longjmp. Answers false with the library's message in `failure.text`, or
// with `cancelled` set when `cancel` was raised between two rows.
bool compress(const uint8_t* pixels, uint32_t w, uint32_t h, int components, int quality, JpegErrors& failure,
              VectorDestination& destination, const CancelToken* cancel, bool& cancelled) {
    jpeg_compress_struct c{};
    c.err = jpeg_errors(failure, false);
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    destination.pub.init_destination = destination_init;
    destination.pub.empty_output_buffer = destination_full;
    destination.pub.term_destination = destination_done;
    c.dest = &destination.pub;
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
        if (is_cancelled(cancel)) {
            cancelled = true;
            jpeg_abort_compress(&c);
            jpeg_destroy_compress(&c);
            return false;
        }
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
Result<std::vector<uint8_t>> encode_jpeg(const Image& im, uint8_t quality, const CancelToken* cancel) {
    ensure_vips();
    // JPEG keeps 8-bit gray or RGB: alpha is dropped, deeper samples reduced.
    const PixelLayout l = layout_of(im);
    const PixelLayout target = is_gray(l) ? PixelLayout::L8 : PixelLayout::Rgb8;
    PixelBlock px;
    try {
        TRY_ASSIGN(px, pixel_block(l == target ? im : convert_layout(im, target), cancel));
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    const uint32_t w = width_of(im), h = height_of(im);
    TWK_LOG(Debug, "tarnwick_core::jpeg_writer", "JPEG: compressing {}x{} at quality {}", w, h, quality);
    JpegErrors failure;
    std::vector<uint8_t> bytes;
    VectorDestination destination;
    destination.out = &bytes;
    bool cancelled = false;
    const bool ok = compress(px.data, w, h, target == PixelLayout::L8 ? 1 : 3, std::clamp<int>(quality, 1, 100),
                             failure, destination, cancel, cancelled);
    if (cancelled) return Error("Cancelled");
    if (!ok) return Error(std::string("JPEG encoding failed: ") + failure.text);
    return bytes;
}

}  // namespace tarnwick::img
