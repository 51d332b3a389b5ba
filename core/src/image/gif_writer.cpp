// GIF through libimagequant and cgif directly rather than libvips' saver, with the saver's
// settings (255 colours so one index stays free, quality 0-100, speed 4, full dithering, the
// first frame's palette as the global one, its frame delay and loop count), so the files come
// out the same. Driving the two
// libraries ourselves lets a raised token stop the quantiser and the ditherer, which take
// seconds on a large picture and which the saver cannot interrupt.
#include "tarnwick/image/encode.hpp"

#include <cgif.h>
#include <libimagequant.h>

#include <climits>
#include <cmath>
#include <memory>

#include "image/vips_detail.hpp"
#include "tarnwick/logging/log.hpp"

namespace tarnwick::img {
using vips::VImage;
using namespace detail;

namespace {

constexpr const char* kTarget = "tarnwick_core::gif_writer";

struct LiqFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <class T>
using LiqPtr = std::unique_ptr<T, LiqFree>;

// Asked between rows and passes: 0 ends the quantiser or ditherer with LIQ_ABORTED.
int liq_keep_going(float /*percent*/, void* token) {
    return is_cancelled(static_cast<const CancelToken*>(token)) ? 0 : 1;
}

int append_bytes(void* context, const uint8_t* data, const size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return CGIF_OK;
}

// How the frame is shown: its delay in hundredths of a second and the loop settings, as
// libvips' saver derives them from the image's "delay" (milliseconds) and "loop" (the
// number of plays, 0 for ever) fields.
struct Timing {
    uint16_t delay = 0;
    uint16_t loops = 0;
    bool no_loop = false;
};

Timing timing_of(const VImage& im) {
    VipsImage* v = im.get_image();
    Timing t;
    int* delays = nullptr;
    int count = 0;
    if (vips_image_get_typeof(v, "delay") && vips_image_get_array_int(v, "delay", &delays, &count) == 0 &&
        count > 0) {
        // Rounded to nearest, ties to even, and wrapped to the field's 16 bits as the saver does.
        t.delay = uint16_t(int(std::rint(delays[0] / 10.0)));
    }
    int loop = 0;
    if (vips_image_get_typeof(v, "loop") && vips_image_get_int(v, "loop", &loop) != 0) loop = 0;
    t.no_loop = loop == 1;  // played once: no loop block at all
    t.loops = uint16_t(loop > 1 ? loop - 1 : loop);  // the block counts repeats, not plays
    return t;
}

// One frame of a size libimagequant and the format take: anything else (an animation's
// pages, an oversized picture) keeps libvips' saver, its errors included.
bool single_frame(const VImage& im) {
    const uint64_t w = uint64_t(im.width()), h = uint64_t(im.height());
    return vips_image_get_page_height(im.get_image()) == im.height() && w * h <= uint64_t(INT_MAX / 4) &&
           w <= 65535 && h <= 65535;
}

// A palette that the ditherer will not adjust: the image's own palette, fed back as fixed
// colours of a one-pixel image (its pixel plays no part).
Result<LiqPtr<liq_result>> fixed_palette(liq_attr* attr, liq_image* image) {
    liq_result* raw = nullptr;
    liq_error err = liq_image_quantize(image, attr, &raw);
    if (err == LIQ_ABORTED) return Error("Cancelled");
    if (err != LIQ_OK) return Error("GIF quantisation failed");
    LiqPtr<liq_result> first(raw);
    const liq_palette* palette = liq_get_palette(first.get());
    unsigned char pixel[4] = {0, 0, 0, 0};
    LiqPtr<liq_image> fake(liq_image_create_rgba(attr, pixel, 1, 1, 0));
    if (!fake) return Error("Out of memory");
    for (unsigned i = 0; i < palette->count; ++i) liq_image_add_fixed_color(fake.get(), palette->entries[i]);
    first.reset();
    raw = nullptr;
    err = liq_image_quantize(fake.get(), attr, &raw);
    if (err == LIQ_ABORTED) return Error("Cancelled");
    if (err != LIQ_OK) return Error("GIF quantisation failed");
    return LiqPtr<liq_result>(raw);
}

Result<std::vector<uint8_t>> write_frame(std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, const Timing& timing,
                                         const CancelToken* cancel) {
    const size_t pixels = size_t(w) * h;
    // GIF has one transparent index: alpha is thresholded, and transparent pixels made black
    // so they do not pull the palette.
    for (uint8_t *p = rgba.data(), *end = p + 4 * pixels; p != end; p += 4) {
        if (p[3] >= 128) p[3] = 255;
        else p[0] = p[1] = p[2] = p[3] = 0;
    }
    LiqPtr<liq_attr> attr(liq_attr_create());
    if (!attr) return Error("Out of memory");
    liq_set_max_colors(attr.get(), 255);
    liq_set_quality(attr.get(), 0, 100);
    liq_set_speed(attr.get(), 4);
    if (cancel) liq_attr_set_progress_callback(attr.get(), liq_keep_going, const_cast<CancelToken*>(cancel));
    LiqPtr<liq_image> image(liq_image_create_rgba(attr.get(), rgba.data(), int(w), int(h), 0));
    if (!image) return Error("Out of memory");
    TRY_ASSIGN(LiqPtr<liq_result> result, fixed_palette(attr.get(), image.get()));

    const liq_palette* palette = liq_get_palette(result.get());
    const bool has_transparency = palette->count > 0 && palette->entries[0].a == 0;  // always first
    uint8_t rgb[256 * 3] = {};
    for (unsigned i = 0; i < palette->count; ++i) {
        rgb[3 * i] = palette->entries[i].r;
        rgb[3 * i + 1] = palette->entries[i].g;
        rgb[3 * i + 2] = palette->entries[i].b;
    }
    TWK_LOG(Debug, kTarget, "GIF: {}-colour palette for the {}x{} frame, dithering", palette->count, w, h);
    liq_set_dithering_level(result.get(), 1.0f);
    if (cancel) liq_result_set_progress_callback(result.get(), liq_keep_going, const_cast<CancelToken*>(cancel));
    std::vector<uint8_t> index(pixels);
    const liq_error err = liq_write_remapped_image(result.get(), image.get(), index.data(), index.size());
    if (err == LIQ_ABORTED) return Error("Cancelled");
    if (err != LIQ_OK) return Error("GIF dithering failed");
    image.reset();
    std::vector<uint8_t>().swap(rgba);  // the frame is no longer needed while LZW runs
    TWK_LOG(Debug, kTarget, "GIF: frame dithered, compressing");

    std::vector<uint8_t> out;
    CGIF_Config config{};
    config.attrFlags = CGIF_ATTR_IS_ANIMATED | (timing.no_loop ? CGIF_ATTR_NO_LOOP : 0);  // as the saver writes even one frame
    config.numLoops = timing.loops;
    config.width = uint16_t(w);
    config.height = uint16_t(h);
    config.pGlobalPalette = rgb;
    config.numGlobalPaletteEntries = uint16_t(palette->count);
    config.pWriteFn = append_bytes;
    config.pContext = &out;
    CGIF* gif = cgif_newgif(&config);
    if (!gif) return Error("GIF writer could not start");
    CGIF_FrameConfig frame{};
    frame.genFlags = CGIF_FRAME_GEN_USE_TRANSPARENCY | CGIF_FRAME_GEN_USE_DIFF_WINDOW;
    frame.delay = timing.delay;
    if (has_transparency) {
        frame.attrFlags |= CGIF_FRAME_ATTR_HAS_ALPHA;
        frame.transIndex = 0;
    }
    frame.pImageData = index.data();
    const int added = cgif_addframe(gif, &frame);
    const int closed = cgif_close(gif);  // the frame is compressed and written here
    if (added != CGIF_OK || closed != CGIF_OK) return Error("GIF writer failed");
    return out;
}

}  // namespace

Result<std::vector<uint8_t>> encode_gif(const Image& im, const CancelToken* cancel) {
    return guarded([&]() -> Result<std::vector<uint8_t>> {
        const VImage src = convert_layout(im, has_alpha(layout_of(im)) ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        if (!single_frame(src)) {
            return save_watched(src, cancel, [](const VImage& watched) {
                return watched.gifsave_buffer(VImage::option()->set("strip", true));
            });
        }
        TRY_ASSIGN(std::vector<uint8_t> rgba, raw_bytes(convert_layout(src, PixelLayout::Rgba8), cancel));
        return write_frame(rgba, uint32_t(src.width()), uint32_t(src.height()), timing_of(src), cancel);
    });
}

}  // namespace tarnwick::img
