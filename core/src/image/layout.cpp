#include "tarnwick/image/layout.hpp"

#include <dlfcn.h>
#include <gmodule.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "image/vips_detail.hpp"
#include "tarnwick/platform/system_probe.hpp"

namespace tarnwick::img {
using vips::VImage;
using vips::VError;

namespace detail {

int bytes_per_sample(VipsBandFormat f) {
    switch (f) {
        case VIPS_FORMAT_UCHAR: case VIPS_FORMAT_CHAR: return 1;
        case VIPS_FORMAT_USHORT: case VIPS_FORMAT_SHORT: return 2;
        case VIPS_FORMAT_UINT: case VIPS_FORMAT_INT: case VIPS_FORMAT_FLOAT: return 4;
        case VIPS_FORMAT_COMPLEX: case VIPS_FORMAT_DOUBLE: return 8;
        case VIPS_FORMAT_DPCOMPLEX: return 16;
        default: return 8;
    }
}

VipsBandFormat format_of(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8: case PixelLayout::La8: case PixelLayout::Rgb8: case PixelLayout::Rgba8:
            return VIPS_FORMAT_UCHAR;
        case PixelLayout::L16: case PixelLayout::La16: case PixelLayout::Rgb16: case PixelLayout::Rgba16:
            return VIPS_FORMAT_USHORT;
        default: return VIPS_FORMAT_FLOAT;
    }
}

bool is_gray(PixelLayout l) {
    return l == PixelLayout::L8 || l == PixelLayout::La8 || l == PixelLayout::L16 || l == PixelLayout::La16;
}

VipsInterpretation interpretation_of(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8: case PixelLayout::La8: return VIPS_INTERPRETATION_B_W;
        case PixelLayout::L16: case PixelLayout::La16: return VIPS_INTERPRETATION_GREY16;
        case PixelLayout::Rgb16: case PixelLayout::Rgba16: return VIPS_INTERPRETATION_RGB16;
        default: return VIPS_INTERPRETATION_sRGB;
    }
}

VImage tag(const VImage& im, PixelLayout l) {
    return im.copy(VImage::option()->set("interpretation", interpretation_of(l)));
}

}  // namespace detail

using namespace detail;

namespace {

PixelLayout make_layout(VipsBandFormat f, bool gray, bool alpha) {
    if (f == VIPS_FORMAT_UCHAR)
        return gray ? (alpha ? PixelLayout::La8 : PixelLayout::L8) : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (f == VIPS_FORMAT_USHORT)
        return gray ? (alpha ? PixelLayout::La16 : PixelLayout::L16) : (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
    return alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
}

// Rescales samples of one depth to another (channels unchanged), rounding to nearest.
VImage change_depth(const VImage& im, VipsBandFormat from, VipsBandFormat to) {
    if (from == to) return im;
    auto max_of = [](VipsBandFormat f) { return f == VIPS_FORMAT_UCHAR ? 255.0 : f == VIPS_FORMAT_USHORT ? 65535.0 : 1.0; };
    double scale = max_of(to) / max_of(from);
    if (to == VIPS_FORMAT_FLOAT) return im.cast(VIPS_FORMAT_FLOAT).linear(scale, 0.0);
    // Integer target: scale, round, clip into range.
    VImage scaled = im.cast(VIPS_FORMAT_FLOAT).linear(scale, 0.0).round(VIPS_OPERATION_ROUND_RINT);
    return scaled.cast(to);
}

VImage from_memory_copy(const void* data, uint32_t w, uint32_t h, int bands, VipsBandFormat f) {
    ensure_vips();
    VipsImage* im = vips_image_new_from_memory_copy(data, size_t(w) * h * bands * bytes_per_sample(f),
                                                    int(w), int(h), bands, f);
    if (!im) throw VError();
    return VImage(im);
}

}  // namespace

namespace {
// Whether libvips started without its loadable modules (see ensure_vips()).
bool g_modules_skipped = false;
}  // namespace

int default_worker_threads() {
    const char* env = std::getenv("VIPS_CONCURRENCY");
    const int asked = env ? std::atoi(env) : 0;
    return asked > 0 ? asked : static_cast<int>(std::min<std::size_t>(2, usable_processor_count()));
}

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libvips loads every module of its folder when it starts (HEIF, JPEG XL, PDF,
        // OpenSlide, ImageMagick), each with its own tree of shared libraries: tens of
        // milliseconds of every run, for formats of which only ImageMagick's ICO (and its EXR
        // writer) are used here, and that one is loaded when first needed (load_magick_module()).
        // libvips looks for its modules under VIPSHOME; for the start-up it names a place
        // that can hold none. A VIPSHOME the user set is left alone, and so are its modules.
        g_modules_skipped = std::getenv("VIPSHOME") == nullptr && ::setenv("VIPSHOME", "/dev/null", 0) == 0;
        const int started = VIPS_INIT("tarnwick");
        if (g_modules_skipped) ::unsetenv("VIPSHOME");
        if (started != 0) vips_error_exit("libvips failed to start");
        // Each conversion opens its own files; cached operations would only pin decoded
        // images in memory across a batch.
        vips_cache_set_max(0);
        // libvips starts one worker per core. Our images come from files read front to back:
        // one worker decodes while the others wait for its lines, so past two (one decoding,
        // one resampling) each worker adds only buffers, page faults and lock hand-offs. On
        // a busy 8-core machine the default made a 24 MP to 1920-wide conversion about a
        // third slower than two workers, with the same output.
        vips_concurrency_set(default_worker_threads());
        // libvips reports recoverable decoder trouble as GLib warnings on standard error;
        // failures reach the caller as errors, so the warnings are dropped here.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

void load_magick_module() {
    ensure_vips();
    if (!g_modules_skipped) return;
    static std::once_flag once;
    std::call_once(once, [] {
        // The modules' folder sits beside the libvips library itself.
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&vips_init), &info) == 0 || !info.dli_fname) return;
        const std::string lib = info.dli_fname;
        const std::string dir = lib.substr(0, lib.rfind('/') + 1);
        const std::string path =
            dir + "vips-modules-" + std::to_string(vips_version(0)) + "." + std::to_string(vips_version(1)) +
            "/vips-magick.so";
        // As libvips loads its modules: opening runs the module's set-up, which registers its
        // operations; they cannot be unregistered, so the module stays.
        if (GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LAZY)) g_module_make_resident(module);
    });
}

std::string_view layout_name(PixelLayout l) { return enum_name(l); }

bool has_alpha(PixelLayout l) {
    return l == PixelLayout::La8 || l == PixelLayout::Rgba8 || l == PixelLayout::La16 ||
           l == PixelLayout::Rgba16 || l == PixelLayout::Rgba32F;
}

int channel_count(PixelLayout l) {
    return (is_gray(l) ? 1 : 3) + (has_alpha(l) ? 1 : 0);
}

PixelLayout layout_of(const Image& im) {
    const int bands = im.bands();
    const bool gray = bands <= 2;
    const bool alpha = bands == 2 || bands == 4;
    return make_layout(im.format(), gray, alpha);
}

uint32_t width_of(const Image& im) { return static_cast<uint32_t>(im.width()); }
uint32_t height_of(const Image& im) { return static_cast<uint32_t>(im.height()); }

Image normalize(Image im) {
    ensure_vips();
    VipsInterpretation interp = im.interpretation();
    // Colour spaces other than RGB and gray become sRGB (keeping a trailing alpha band).
    switch (interp) {
        case VIPS_INTERPRETATION_CMYK:
        case VIPS_INTERPRETATION_LAB:
        case VIPS_INTERPRETATION_LABQ:
        case VIPS_INTERPRETATION_LABS:
        case VIPS_INTERPRETATION_LCH:
        case VIPS_INTERPRETATION_CMC:
        case VIPS_INTERPRETATION_XYZ:
        case VIPS_INTERPRETATION_YXY:
        case VIPS_INTERPRETATION_HSV:
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
            break;
        default: break;
    }
    if (im.bands() > 4) im = im.extract_band(0, VImage::option()->set("n", 4));
    if (im.bands() == 2 && interp != VIPS_INTERPRETATION_B_W && interp != VIPS_INTERPRETATION_GREY16) {
        // Two-band images that are not gray+alpha are still read as such.
    }
    VipsBandFormat f = im.format();
    switch (f) {
        case VIPS_FORMAT_UCHAR: case VIPS_FORMAT_USHORT: case VIPS_FORMAT_FLOAT: break;
        case VIPS_FORMAT_CHAR: im = im.cast(VIPS_FORMAT_UCHAR); break;
        case VIPS_FORMAT_SHORT: im = im.cast(VIPS_FORMAT_USHORT); break;
        case VIPS_FORMAT_UINT: case VIPS_FORMAT_INT: im = im.cast(VIPS_FORMAT_USHORT); break;
        case VIPS_FORMAT_COMPLEX: case VIPS_FORMAT_DPCOMPLEX: im = im.abs().cast(VIPS_FORMAT_FLOAT); break;
        default: im = im.cast(VIPS_FORMAT_FLOAT); break;
    }
    f = im.format();
    if (f == VIPS_FORMAT_FLOAT && im.bands() <= 2) {
        // There is no float gray layout: spread gray over three channels.
        VImage g = im.extract_band(0);
        VImage rgb = g.bandjoin(g).bandjoin(g);
        im = im.bands() == 2 ? rgb.bandjoin(im.extract_band(1)) : rgb;
    }
    return tag(im, layout_of(im));
}

Image convert_layout(const Image& src, PixelLayout target) {
    ensure_vips();
    const PixelLayout from = layout_of(src);
    if (from == target) return tag(src, target);
    VImage im = src;
    // Depth first, so the channel arithmetic below runs in the target's sample range.
    const VipsBandFormat tf = format_of(target);
    im = change_depth(im, src.format(), tf);
    const bool src_gray = is_gray(from), dst_gray = is_gray(target);
    const bool src_alpha = has_alpha(from), dst_alpha = has_alpha(target);
    const int colour_bands = src_gray ? 1 : 3;
    VImage colour = im.extract_band(0, VImage::option()->set("n", colour_bands));
    if (src_gray && !dst_gray) {
        colour = colour.bandjoin(colour).bandjoin(colour);
    } else if (!src_gray && dst_gray) {
        VImage luma = colour.recomb(VImage::new_matrixv(3, 1, 0.2126, 0.7152, 0.0722));
        if (tf != VIPS_FORMAT_FLOAT) luma = luma.round(VIPS_OPERATION_ROUND_RINT);
        colour = luma.cast(tf);
    }
    VImage out = colour;
    if (dst_alpha) {
        if (src_alpha) {
            out = colour.bandjoin(im.extract_band(colour_bands));
        } else {
            double opaque = tf == VIPS_FORMAT_UCHAR ? 255.0 : tf == VIPS_FORMAT_USHORT ? 65535.0 : 1.0;
            out = colour.bandjoin_const({opaque});
        }
    }
    return tag(out.cast(tf), target);
}

namespace detail {

PixelBlock pixel_block(const VImage& im) {
    ensure_vips();
    PixelBlock b;
    b.holder = im.copy_memory();  // the same image when it is in memory already
    b.data = static_cast<const uint8_t*>(vips_image_get_data(b.holder.get_image()));
    if (!b.data) throw VError();
    b.size = VIPS_IMAGE_SIZEOF_IMAGE(b.holder.get_image());
    return b;
}

namespace {

// Runs on the evaluating thread after each tile: a killed image makes libvips' workers stop
// at their next tile and the evaluation fail.
void kill_when_cancelled(VipsImage* image, VipsProgress* /*progress*/, void* token) {
    if (is_cancelled(static_cast<const CancelToken*>(token))) vips_image_set_kill(image, TRUE);
}

}  // namespace

CancelWatch::CancelWatch(VipsImage* image, const CancelToken* cancel) : image_(image), cancel_(cancel) {
    // The progress signal passes on to every image computed from this one, so the savers'
    // own conversions and sinks report to it as well. An image computed from one already
    // reporting would keep reporting there, out of this watch's sight: it is reset first.
    vips_image_set_progress(image_, FALSE);
    vips_image_set_progress(image_, TRUE);
    handler_ = g_signal_connect(image_, "eval", G_CALLBACK(kill_when_cancelled), const_cast<CancelToken*>(cancel));
}

CancelWatch::~CancelWatch() {
    // Images computed from this one may outlive the call in libvips' operation cache: they
    // must not reach the token after it is gone.
    g_signal_handler_disconnect(image_, handler_);
    vips_image_set_progress(image_, FALSE);
}

bool CancelWatch::stopped() const {
    if (!is_cancelled(cancel_)) return false;
    vips_error_clear();  // the workers' "killed" lines would lead the next error's text
    return true;
}

VImage private_view(const VImage& im) {
    VImage out(vips_image_new());
    if (vips_image_write(im.get_image(), out.get_image()) != 0) throw VError();
    return out;
}

Result<PixelBlock> pixel_block(const VImage& im, const CancelToken* cancel) {
    ensure_vips();
    if (cancel == nullptr) return pixel_block(im);
    if (is_cancelled(cancel)) return Error("Cancelled");
    switch (im.get_image()->dtype) {
        case VIPS_IMAGE_SETBUF: case VIPS_IMAGE_SETBUF_FOREIGN: case VIPS_IMAGE_MMAPIN: case VIPS_IMAGE_MMAPINRW:
            return pixel_block(im);  // already in memory: nothing to evaluate
        default: break;
    }
    // What copy_memory does, with the progress of the new image watched.
    VImage out(vips_image_new_memory());
    {
        const CancelWatch watch(out.get_image(), cancel);
        if (vips_image_write(im.get_image(), out.get_image()) != 0) {
            if (!watch.stopped()) throw VError();
            return Error("Cancelled");
        }
    }
    return pixel_block(out);
}

}  // namespace detail

Result<std::vector<uint8_t>> raw_bytes(const Image& im, const CancelToken* cancel) {
    TRY_ASSIGN(const detail::PixelBlock b, detail::pixel_block(im, cancel));
    return std::vector<uint8_t>(b.data, b.data + b.size);
}

std::vector<uint8_t> raw_bytes(const Image& im) { return raw_bytes(im, nullptr).value(); }

std::vector<uint8_t> to_rgba8(const Image& im) { return raw_bytes(convert_layout(im, PixelLayout::Rgba8)); }
std::vector<uint8_t> to_rgb8(const Image& im) { return raw_bytes(convert_layout(im, PixelLayout::Rgb8)); }
std::vector<float> to_rgb_f32(const Image& im) {
    auto bytes = raw_bytes(convert_layout(im, PixelLayout::Rgb32F));
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

Image from_raw(const void* data, uint32_t w, uint32_t h, PixelLayout l) {
    return tag(from_memory_copy(data, w, h, channel_count(l), format_of(l)), l);
}
Result<Image> fresh_copy(const Image& image, double xres, double yres, const CancelToken* cancel) {
    const PixelLayout l = layout_of(image);
    TRY_ASSIGN(const detail::PixelBlock block, detail::pixel_block(image, cancel));
    const uint32_t w = width_of(image), h = height_of(image);
    VImage out(vips_image_new_memory());
    vips_image_init_fields(out.get_image(), int(w), int(h), channel_count(l), format_of(l), VIPS_CODING_NONE,
                           interpretation_of(l), xres, yres);
    if (vips_image_write_prepare(out.get_image()) != 0) throw VError();
    // Row by row in runs, so that a large picture's copy stops soon after a request too.
    const size_t row = VIPS_IMAGE_SIZEOF_LINE(out.get_image());
    auto* dst = reinterpret_cast<uint8_t*>(VIPS_IMAGE_ADDR(out.get_image(), 0, 0));
    constexpr uint32_t kRun = 256;
    for (uint32_t y = 0; y < h; y += kRun) {
        if (is_cancelled(cancel)) return Error("Cancelled");
        const size_t rows = std::min(kRun, h - y);
        std::memcpy(dst + y * row, block.data + y * row, rows * row);
    }
    return Image(out);
}

Image from_rgba8(const uint8_t* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgba8); }
Image from_rgb8(const uint8_t* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgb8); }
Image from_rgb_f32(const float* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgb32F); }

}  // namespace tarnwick::img
