/*
 * Reads image files through libvips, brings them to one of ten pixel layouts, converts and
 * transforms them, and encodes them to the bytes of a file. On the way in, the extension picks the
 * decoder, the whole file is loaded and checked for its signature or early end, and the opened
 * image is normalised; the later steps rely on that, since a layout is worked out from sample
 * format and band count alone. Images are lazy pipelines: pixels are computed when one is copied
 * to memory or encoded, so a damaged file can fail well after it was opened. The encoders first
 * reduce the image to what their format stores. Functions that return a Result turn libvips
 * exceptions into errors, while the plain transforms let them through.
 */
#include "tarnwick/image/image_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <oneapi/tbb/parallel_for.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/io_util.hpp"
#include "tarnwick/jobs/job_scan.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;
using vips::VImage;
using vips::VError;

namespace {

// Trailing newlines and spaces go first, so "a\nb\n" ends as "a b" with no space left over. A
// message with nothing in it gets a fixed text, so the caller's error is not blank.
std::string vips_message(const VError& e) {
    std::string s = e.what();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // libvips stacks one line per failing layer; keep them on one line.
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s.empty() ? std::string("libvips error") : s;
}

// Gives the last extension without its dot: "Photo.JPG" yields "jpg", "a.tar.gz" yields "gz", and
// a name without an extension yields an empty string, which decoder_for matches to nothing.
std::string lower_ext(const fs::path& p) {
    std::string e = p.extension().string();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 in a UTF-8 name would be where char is signed.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e;
}

// Sizes are per band; a complex sample counts both of its parts. The result feeds the buffer size
// in from_memory_copy and the decode limit in open_checked, so a format missing here is taken at
// the width of a double.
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

// Layouts not named in the cases are the two float ones. Together with channel_count this fixes
// the bytes per pixel that from_raw expects.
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

// There is no gray float layout, so `gray` is ignored for formats other than 8- and 16-bit
// unsigned: a one-band float image would be called Rgb32F. That is why normalize spreads gray
// floats over three bands before it asks for the layout.
PixelLayout make_layout(VipsBandFormat f, bool gray, bool alpha) {
    if (f == VIPS_FORMAT_UCHAR)
        return gray ? (alpha ? PixelLayout::La8 : PixelLayout::L8) : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (f == VIPS_FORMAT_USHORT)
        return gray ? (alpha ? PixelLayout::La16 : PixelLayout::L16) : (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
    return alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
}

VipsInterpretation interpretation_of(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8: case PixelLayout::La8: return VIPS_INTERPRETATION_B_W;
        case PixelLayout::L16: case PixelLayout::La16: return VIPS_INTERPRETATION_GREY16;
        case PixelLayout::Rgb16: case PixelLayout::Rgba16: return VIPS_INTERPRETATION_RGB16;
        default: return VIPS_INTERPRETATION_sRGB;
    }
}

// copy() makes a new image over the same pixels with another interpretation field. No sample
// changes, and the image passed in keeps its own tag.
VImage tag(const VImage& im, PixelLayout l) {
    return im.copy(VImage::option()->set("interpretation", interpretation_of(l)));
}

// Rescales samples of one depth to another (channels unchanged), rounding to nearest.
VImage change_depth(const VImage& im, VipsBandFormat from, VipsBandFormat to) {
    if (from == to) return im;
    // The value that stands for full intensity in each format; floats run from 0 to 1.
    auto max_of = [](VipsBandFormat f) { return f == VIPS_FORMAT_UCHAR ? 255.0 : f == VIPS_FORMAT_USHORT ? 65535.0 : 1.0; };
    // Going from 8 to 16 bits the factor is 65535 / 255 = 257, so 128 becomes 32896 and 255
    // becomes 65535. The other way, 1000 gives about 3.89, which the rounding below makes 4.
    double scale = max_of(to) / max_of(from);
    // Float results are not rounded or clipped, so values outside 0 to 1 survive here.
    if (to == VIPS_FORMAT_FLOAT) return im.cast(VIPS_FORMAT_FLOAT).linear(scale, 0.0);
    // Integer target: scale, round, clip into range.
    VImage scaled = im.cast(VIPS_FORMAT_FLOAT).linear(scale, 0.0).round(VIPS_OPERATION_ROUND_RINT);
    // The cast clips: a float sample of 1.2 scales to 306 and is stored as 255 in an 8-bit image.
    return scaled.cast(to);
}

// `data` must hold w x h x bands packed samples of format `f`. They are copied, so the caller may
// free its buffer afterwards. The product starts from size_t to keep it from overflowing 32 bits
// on large images.
VImage from_memory_copy(const void* data, uint32_t w, uint32_t h, int bands, VipsBandFormat f) {
    ensure_vips();
    VipsImage* im = vips_image_new_from_memory_copy(data, size_t(w) * h * bands * bytes_per_sample(f),
                                                    int(w), int(h), bands, f);
    // Thrown with libvips' pending error text, for the caller to turn into an Error or pass on.
    if (!im) throw VError();
    return VImage(im);
}

}  // namespace

// Called at the head of the functions that may be the first to touch libvips. call_once makes
// threads that arrive together wait for the first to finish the setup; a failed start ends the
// process instead of returning an error.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("tarnwick") != 0) vips_error_exit("libvips failed to start");
        // Each conversion opens its own files; cached operations would only pin decoded
        // images in memory across a batch.
        vips_cache_set_max(0);
        // libvips reports recoverable decoder trouble as GLib warnings on standard error;
        // failures reach the caller as errors, so the warnings are dropped here.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

std::string_view layout_name(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8: return "L8";
        case PixelLayout::La8: return "La8";
        case PixelLayout::Rgb8: return "Rgb8";
        case PixelLayout::Rgba8: return "Rgba8";
        case PixelLayout::L16: return "L16";
        case PixelLayout::La16: return "La16";
        case PixelLayout::Rgb16: return "Rgb16";
        case PixelLayout::Rgba16: return "Rgba16";
        case PixelLayout::Rgb32F: return "Rgb32F";
        case PixelLayout::Rgba32F: return "Rgba32F";
    }
    return "";
}

bool has_alpha(PixelLayout l) {
    return l == PixelLayout::La8 || l == PixelLayout::Rgba8 || l == PixelLayout::La16 ||
           l == PixelLayout::Rgba16 || l == PixelLayout::Rgba32F;
}

// Colour bands plus one for alpha: La16 gives 1 + 1 = 2, Rgba8 gives 3 + 1 = 4. encode_png indexes
// its colour type table with this count.
int channel_count(PixelLayout l) {
    return (is_gray(l) ? 1 : 3) + (has_alpha(l) ? 1 : 0);
}

// Looks at format and band count and ignores the interpretation, so it holds for images that
// normalize has brought to one to four bands of 8-bit, 16-bit or float samples. Two bands are read
// as gray plus alpha, four as RGB plus alpha.
PixelLayout layout_of(const Image& im) {
    const int bands = im.bands();
    const bool gray = bands <= 2;
    const bool alpha = bands == 2 || bands == 4;
    return make_layout(im.format(), gray, alpha);
}

uint32_t width_of(const Image& im) { return static_cast<uint32_t>(im.width()); }
uint32_t height_of(const Image& im) { return static_cast<uint32_t>(im.height()); }

// Establishes what the rest of the code counts on: one to four bands, samples in UCHAR, USHORT or
// FLOAT, no float gray, and an interpretation that matches the layout. The steps depend on their
// order, because the colour conversion can change both the band count and the sample format.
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
    // Extra bands are cut after the colour conversion, so they are counted on the converted image.
    // The fourth band that stays is then read as alpha.
    if (im.bands() > 4) im = im.extract_band(0, VImage::option()->set("n", 4));
    if (im.bands() == 2 && interp != VIPS_INTERPRETATION_B_W && interp != VIPS_INTERPRETATION_GREY16) {
        // Two-band images that are not gray+alpha are still read as such.
    }
    VipsBandFormat f = im.format();
    // These casts clip values and do not rescale them: a negative CHAR becomes 0, and a UINT of
    // 70000 becomes 65535. Doubles reach the default case and become floats.
    switch (f) {
        case VIPS_FORMAT_UCHAR: case VIPS_FORMAT_USHORT: case VIPS_FORMAT_FLOAT: break;
        case VIPS_FORMAT_CHAR: im = im.cast(VIPS_FORMAT_UCHAR); break;
        case VIPS_FORMAT_SHORT: im = im.cast(VIPS_FORMAT_USHORT); break;
        case VIPS_FORMAT_UINT: case VIPS_FORMAT_INT: im = im.cast(VIPS_FORMAT_USHORT); break;
        // abs() reduces a complex sample to its modulus, which is real and can then be stored as a
        // float.
        case VIPS_FORMAT_COMPLEX: case VIPS_FORMAT_DPCOMPLEX: im = im.abs().cast(VIPS_FORMAT_FLOAT); break;
        default: im = im.cast(VIPS_FORMAT_FLOAT); break;
    }
    // Read again because the switch may just have made the image float; a one-band double image,
    // for example, needs the spreading below.
    f = im.format();
    if (f == VIPS_FORMAT_FLOAT && im.bands() <= 2) {
        // There is no float gray layout: spread gray over three channels.
        VImage g = im.extract_band(0);
        VImage rgb = g.bandjoin(g).bandjoin(g);
        // The second band is alpha and is moved behind the three gray copies, so (g, a) becomes
        // (g, g, g, a).
        im = im.bands() == 2 ? rgb.bandjoin(im.extract_band(1)) : rgb;
    }
    return tag(im, layout_of(im));
}

// Expects a normalised image. Depth is changed first, then the colour bands are split from alpha,
// widened or reduced to gray, and joined to alpha again if the target has it. Without alpha in the
// target the source's alpha is dropped, not blended against a background. Libvips errors are
// thrown.
Image convert_layout(const Image& src, PixelLayout target) {
    ensure_vips();
    const PixelLayout from = layout_of(src);
    // Even an image that already has the layout is tagged again, since layout_of does not check
    // that its interpretation matches.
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
        // The weights add up to 1, so white stays at full intensity. Pure 8-bit green gives 0.7152
        // x 255 = 182.4, stored as 182.
        VImage luma = colour.recomb(VImage::new_matrixv(3, 1, 0.2126, 0.7152, 0.0722));
        // recomb yields floats and the cast after it truncates, so without this step 182.9 would
        // become 182 and not 183.
        if (tf != VIPS_FORMAT_FLOAT) luma = luma.round(VIPS_OPERATION_ROUND_RINT);
        colour = luma.cast(tf);
    }
    VImage out = colour;
    if (dst_alpha) {
        if (src_alpha) {
            // Bands count from 0, so `colour_bands` is also the index of the alpha band: 1 for
            // gray, 3 for RGB.
            out = colour.bandjoin(im.extract_band(colour_bands));
        } else {
            // Must be the full value of the target format, not of the source, because `im` has
            // already been converted: 255 in a 16-bit image would be almost transparent.
            double opaque = tf == VIPS_FORMAT_UCHAR ? 255.0 : tf == VIPS_FORMAT_USHORT ? 65535.0 : 1.0;
            out = colour.bandjoin_const({opaque});
        }
    }
    return tag(out.cast(tf), target);
}

// Decides by name alone. The content is compared with the choice later, in check_complete, so a
// PNG named .jpg is refused there as not being a JPEG.
std::optional<Decoder> decoder_for(const fs::path& path) {
    const std::string e = lower_ext(path);
    if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return Decoder::Jpeg;
    if (e == "png") return Decoder::Png;
    if (e == "webp") return Decoder::WebP;
    if (e == "tif" || e == "tiff") return Decoder::Tiff;
    if (e == "gif") return Decoder::Gif;
    if (e == "bmp") return Decoder::Bmp;
    if (e == "ico") return Decoder::Ico;
    return std::nullopt;
}

namespace {

// The file's bytes, shared with libvips for as long as an image decoded from them lives.
struct FileBlob {
    VipsBlob* blob = nullptr;
    FileBlob() = default;
    // Copying is disabled because the destructor gives up one reference; a copied pointer would
    // give it up twice.
    FileBlob(const FileBlob&) = delete;
    FileBlob& operator=(const FileBlob&) = delete;
    // Drops this object's own reference. An image opened from the blob holds another, which is why
    // open_checked can return its image while its FileBlob goes out of scope.
    ~FileBlob() {
        if (blob) vips_area_unref(VIPS_AREA(blob));
    }
    const uint8_t* data() const {
        size_t n = 0;
        return static_cast<const uint8_t*>(vips_blob_get(blob, &n));
    }
    size_t size() const {
        size_t n = 0;
        vips_blob_get(blob, &n);
        return n;
    }
};

Status read_blob(const fs::path& path, FileBlob& out) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) return Error(os_error_text(ec.value()));
    // Checked before open(), because opening a named pipe for reading would block until some
    // process writes to it.
    if (!fs::is_regular_file(st)) return Error("Not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(os_error_text(errno));
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
        // close() may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return Error(os_error_text(err));
    }
    // Taken from the open descriptor, so it describes the file about to be read even if the path
    // has been replaced since the status check.
    const size_t size = size_t(sb.st_size);
    if (size == 0) {
        ::close(fd);
        return Error("The file is empty");
    }
    // Unlike g_malloc, g_try_malloc returns null when memory is short, so a huge file gives an
    // error instead of ending the process. The buffer has to go back through g_free.
    auto* buf = static_cast<uint8_t*>(g_try_malloc(size));
    if (!buf) {
        ::close(fd);
        return Error("Out of memory reading the file");
    }
    size_t got = 0;
    // read() may deliver less than asked, so the loop goes on from `got`, and a call interrupted
    // by a signal is repeated. If the file has shrunk since fstat, read returns 0 and the loop
    // ends with fewer than `size` bytes.
    while (got < size) {
        const ssize_t r = ::read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    const int err = errno;
    ::close(fd);
    if (got == 0) {
        g_free(buf);
        // errno can be 0 here, since a read that simply finds no bytes does not set it; EIO then
        // gives the message a cause.
        return Error(os_error_text(err ? err : EIO));
    }
    // The blob owns the buffer from here on and frees it when the last reference goes. Its length
    // is `got`, the bytes really read, so check_complete does not look past them.
    out.blob = vips_blob_new(
        [](void* data, void*) {
            g_free(data);
            return 0;
        },
        buf, got);
    return {};
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// libvips' loaders can lose a decode error that happens on one of several worker threads and
// hand back a grey-filled image; a file that ends early is therefore refused before decoding.
Status check_complete(const uint8_t* d, size_t n, Decoder dec) {
    // How far the check goes depends on the format. JPEG and PNG are walked to their end marker,
    // WebP compares its declared length with the file's, and the others have just their opening
    // bytes tested.
    switch (dec) {
        case Decoder::Jpeg: {
            if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return Error("Not a JPEG file (no SOI marker)");
            size_t i = 2;
            while (i < n) {
                if (d[i] != 0xFF) {
                    ++i;  // stray byte between segments: tolerated, as libjpeg does
                    continue;
                }
                while (i < n && d[i] == 0xFF) ++i;  // fill bytes
                if (i >= n) break;
                const uint8_t m = d[i++];
                // The end-of-image marker settles it; bytes that follow it are ignored.
                if (m == 0xD9) return {};
                // TEM and the restart markers stand alone, without a length field, so reading one
                // would misplace the walk.
                if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
                if (i + 2 > n) break;
                // The length counts its own two bytes: 00 10 means 16, and adding 16 to `i`, which
                // still points at the length, lands on the next marker. A value under 2 is
                // therefore impossible in a sound file.
                const size_t len = (size_t(d[i]) << 8) | d[i + 1];
                if (len < 2 || i + len > n) break;
                i += len;
                if (m == 0xDA) {
                    // Entropy-coded data runs to the next marker that is not a stuffed zero
                    // or a restart marker.
                    while (i + 1 < n && !(d[i] == 0xFF && d[i + 1] != 0x00 && !(d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)))
                        ++i;
                    // No further marker means the scan was cut off. Otherwise `i` rests on the
                    // marker's 0xFF and the outer loop takes it up, so progressive files with
                    // several scans are followed to the end.
                    if (i + 1 >= n) break;
                }
            }
            return Error("Premature end of JPEG file");
        }
        case Decoder::Png: {
            static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
            if (n < 8 || std::memcmp(d, sig, 8) != 0) return Error("Not a PNG file (bad signature)");
            size_t i = 8;
            // A chunk has 12 bytes around its data: length, type and CRC, 4 each. An IHDR with 13
            // bytes of data thus moves `i` by 25.
            while (i + 12 <= n) {
                const uint64_t len = be32(d + i);
                // `len` is 64 bits wide, so even the largest length a chunk can declare does not
                // wrap the sum. IEND has to pass this too, so a file cut inside its last CRC is
                // refused.
                if (i + 12 + len > n) break;
                if (std::memcmp(d + i + 4, "IEND", 4) == 0) return {};
                i += 12 + len;
            }
            return Error("Premature end of PNG file");
        }
        case Decoder::WebP: {
            if (n < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0)
                return Error("Not a WebP file (bad RIFF header)");
            // The RIFF size is little-endian and leaves out the first 8 bytes: a file of 1000
            // bytes stores 992. A file longer than declared is accepted.
            const uint64_t riff = uint64_t(d[4]) | (uint64_t(d[5]) << 8) | (uint64_t(d[6]) << 16) | (uint64_t(d[7]) << 24);
            if (riff + 8 > n) return Error("Premature end of WebP file");
            return {};
        }
        case Decoder::Gif: {
            if (n < 6 || (std::memcmp(d, "GIF87a", 6) != 0 && std::memcmp(d, "GIF89a", 6) != 0))
                return Error("Not a GIF file (bad signature)");
            return {};
        }
        case Decoder::Tiff: {
            if (n < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M')))
                return Error("Not a TIFF file (bad byte-order mark)");
            return {};
        }
        case Decoder::Bmp:
            if (n < 2 || d[0] != 'B' || d[1] != 'M') return Error("Not a BMP file (no BM signature)");
            return {};
        case Decoder::Ico:
            // Bytes 2 and 3 are the type, 1 for icons, so cursor files (type 2) are refused. Bytes
            // 4 and 5 are the image count, which must not be 0.
            if (n < 6 || d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0 || (d[4] | d[5]) == 0)
                return Error("Not an ICO file (bad icon directory header)");
            return {};
    }
    return {};
}

Result<VImage> open_blob(const FileBlob& b, Decoder d, int shrink) {
    try {
        // Built afresh for each load because the libvips call takes over the option object and
        // deletes it. Sequential access means rows can be read once, from the top; code that needs
        // them in another order has to materialize the image first.
        auto opt = [&] {
            return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
        };
        switch (d) {
            case Decoder::Jpeg: {
                auto o = opt();
                if (shrink > 1) o->set("shrink", shrink);
                return VImage::jpegload_buffer(b.blob, o);
            }
            case Decoder::Png: return VImage::pngload_buffer(b.blob, opt());
            case Decoder::WebP: {
                auto o = opt();
                // WebP takes a factor where JPEG takes a divisor: a shrink of 4 becomes a scale of
                // 0.25.
                if (shrink > 1) o->set("scale", 1.0 / shrink);
                return VImage::webpload_buffer(b.blob, o);
            }
            case Decoder::Tiff: return VImage::tiffload_buffer(b.blob, opt());
            case Decoder::Gif: return VImage::gifload_buffer(b.blob, opt());
            // ImageMagick identifies content itself; the signature check above has already
            // made sure that the extension decides what the file is read as.
            case Decoder::Bmp:
            case Decoder::Ico: return VImage::magickload_buffer(b.blob);
        }
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    return Error("No decoder");
}

Result<Decoder> decoder_or_error(const fs::path& path) {
    auto d = decoder_for(path);
    if (!d)
        return Error(fmt::format("The image format could not be determined from the file extension \"{}\"",
                                 path.extension().string()));
    return *d;
}

// Reads, checks and opens a file; `shrink` > 1 reopens the same bytes at a reduced size.
Result<VImage> open_checked(const fs::path& path, int shrink, bool check_limit) {
    ensure_vips();
    // Comes before the read, so an unknown extension costs no file access.
    TRY_ASSIGN(const Decoder d, decoder_or_error(path));
    FileBlob blob;
    TRY(read_blob(path, blob));
    TRY(check_complete(blob.data(), blob.size(), d));
    // Opened at full size even when a reduced one is wanted, so the limit below is measured on the
    // stored dimensions.
    TRY_ASSIGN(VImage im, open_blob(blob, d, 1));
    if (check_limit) {
        // Each factor is widened first: 50000 x 50000 x 4 bands is 10,000,000,000 bytes, more than
        // 32 bits hold.
        const uint64_t bytes = uint64_t(im.width()) * uint64_t(im.height()) * uint64_t(im.bands()) *
                               uint64_t(bytes_per_sample(im.format()));
        if (bytes > kDecodeLimitBytes)
            return Error(fmt::format("Image of {}x{} would need {} bytes to decode, more than the limit of {} bytes",
                                     im.width(), im.height(), bytes, kDecodeLimitBytes));
    }
    // For other formats `shrink` has no effect and the full-size image is returned, so callers
    // must read the size from the image.
    if (shrink > 1 && (d == Decoder::Jpeg || d == Decoder::WebP)) {
        // Rounds down to 2, 4 or 8, so 3 gives 2 and 7 gives 4. The image comes out no smaller
        // than asked, and a resize can do the rest.
        const int s = shrink >= 8 ? 8 : shrink >= 4 ? 4 : 2;
        TRY_ASSIGN(im, open_blob(blob, d, s));
    }
    return im;
}

}  // namespace

// Leaves the limit check off, so the size of an image too large to decode can still be reported.
// The image is dropped without asking for its pixels.
Result<Header> read_header(const fs::path& path) {
    TRY_ASSIGN(VImage im, open_checked(path, 1, false));
    return Header{width_of(im), height_of(im)};
}

// The image returned is still lazy and tied to sequential reading: damage in the pixel data may
// show up later, when something pulls the pixels.
Result<Image> open_image(const fs::path& path, const DecodeOptions& options) {
    TRY_ASSIGN(VImage im, open_checked(path, options.shrink, true));
    try {
        return normalize(im);
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

// Runs the whole pipeline and keeps the result in memory. Errors in the pixel data surface here as
// an Error, and the result can be read in any order and repeatedly.
Result<Image> materialize(const Image& image) {
    ensure_vips();
    try {
        return image.copy_memory();
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

Result<Image> decode_file(const fs::path& path) {
    TRY_ASSIGN(Image im, open_image(path));
    return materialize(im);
}

// Gives the largest size with the same proportions that fits the box, enlarging if need be: 100x50
// in a 400x400 box has ratios 4 and 8, takes 4 and becomes 400x200. `w` and `h` are divisors and
// must not be zero.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    if (w == bw && h == bh) return {w, h};
    const double r = std::min(double(bw) / double(w), double(bh) / double(h));
    auto side = [r](uint32_t s) {
        double v = std::round(double(s) * r);  // std::round: halves away from zero
        // Keeps very thin images from vanishing: 3000x1 in a 100x100 box has a height of 0.03,
        // which rounds to 0 and is raised to 1.
        if (v < 1) v = 1;
        // Converting a double beyond the range of uint32_t is undefined, so the value is limited
        // before the cast.
        if (v > 4294967295.0) v = 4294967295.0;
        return static_cast<uint32_t>(v);
    };
    return {side(w), side(h)};
}

// The two axes are scaled independently, so the proportions change unless the caller chose `w` and
// `h` to match, as resize_fit does. An image already of that size is returned as it is.
Image resize_exact(const Image& im, uint32_t w, uint32_t h, Filter filter) {
    ensure_vips();
    if (width_of(im) == w && height_of(im) == h) return im;
    const double hs = double(w) / im.width();
    const double vs = double(h) / im.height();
    const VipsKernel k = filter == Filter::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    VImage out = im.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", k));
    // Rounding inside the resampler can leave the result a pixel off the exact size.
    if (out.width() != int(w) || out.height() != int(h)) {
        // Cropping comes before padding because one side can be too long while the other is too
        // short. Asked for 100x50 and given 101x49, this cuts to 100x49, and the embed then
        // repeats the last row to reach 50.
        if (out.width() > int(w) || out.height() > int(h))
            out = out.extract_area(0, 0, std::min(out.width(), int(w)), std::min(out.height(), int(h)));
        if (out.width() < int(w) || out.height() < int(h))
            out = out.embed(0, 0, int(w), int(h), VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return tag(out, layout_of(im));
}

Image resize_fit(const Image& im, uint32_t bw, uint32_t bh) {
    auto [w, h] = fit_size(width_of(im), height_of(im), bw, bh);
    return resize_exact(im, w, h, Filter::Lanczos3);
}

Image flip_horizontal(const Image& im) { return im.flip(VIPS_DIRECTION_HORIZONTAL); }
Image flip_vertical(const Image& im) { return im.flip(VIPS_DIRECTION_VERTICAL); }
// Angles are clockwise; the 90 and 270 degree turns swap width and height.
Image rotate90(const Image& im) { return im.rot(VIPS_ANGLE_D90); }
Image rotate180(const Image& im) { return im.rot(VIPS_ANGLE_D180); }
Image rotate270(const Image& im) { return im.rot(VIPS_ANGLE_D270); }

// The rectangle must lie inside the image; otherwise libvips refuses it and a VError is thrown.
Image crop(const Image& im, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return im.extract_area(int(x), int(y), int(w), int(h));
}

// Computes the pixels and returns them as packed rows, without padding, in the machine's byte
// order. libvips allocates its own buffer, which is copied and then released with g_free, so both
// exist for a moment.
std::vector<uint8_t> raw_bytes(const Image& im) {
    ensure_vips();
    size_t size = 0;
    void* p = im.write_to_memory(&size);
    std::vector<uint8_t> out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
    g_free(p);
    return out;
}

std::vector<uint8_t> to_rgba8(const Image& im) { return raw_bytes(convert_layout(im, PixelLayout::Rgba8)); }
std::vector<uint8_t> to_rgb8(const Image& im) { return raw_bytes(convert_layout(im, PixelLayout::Rgb8)); }
// The bytes are copied into real floats rather than read through a cast pointer, which the
// aliasing rules forbid. A 2x1 image has 24 bytes and gives 6 floats.
std::vector<float> to_rgb_f32(const Image& im) {
    auto bytes = raw_bytes(convert_layout(im, PixelLayout::Rgb32F));
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Trusts the caller on the buffer's size: a 10x10 Rgb16 image needs 10 x 10 x 3 x 2 = 600 bytes in
// packed rows.
Image from_raw(const void* data, uint32_t w, uint32_t h, PixelLayout l) {
    return tag(from_memory_copy(data, w, h, channel_count(l), format_of(l)), l);
}
Image from_rgba8(const uint8_t* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgba8); }
Image from_rgb8(const uint8_t* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgb8); }
Image from_rgb_f32(const float* data, uint32_t w, uint32_t h) { return from_raw(data, w, h, PixelLayout::Rgb32F); }

// ---- encoders -------------------------------------------------------------------------

namespace {

// Takes over the caller's reference: the bytes are copied out and the blob is released, so it must
// not be used afterwards.
std::vector<uint8_t> take_blob(VipsBlob* blob) {
    size_t n = 0;
    const void* p = vips_blob_get(blob, &n);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// Runs an encoder body and turns a VError into an Error. Since the images are lazy, the body must
// also do the encoding, not just set it up, for decode errors to be caught here.
template <class F>
Result<std::vector<uint8_t>> guarded(F&& f) {
    ensure_vips();
    try {
        return f();
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

// PNG stores every integer layout; float samples become 16-bit.
VImage png_storable(const VImage& im) {
    // A float 1.0 becomes 65535. encode_ico calls this as well, to learn the layout the PNG was
    // written in.
    switch (layout_of(im)) {
        case PixelLayout::Rgb32F: return convert_layout(im, PixelLayout::Rgb16);
        case PixelLayout::Rgba32F: return convert_layout(im, PixelLayout::Rgba16);
        default: return tag(im, layout_of(im));
    }
}

// Little-endian, as BMP and ICO want: put32 of 0x12345678 appends 78 56 34 12. PNG needs put_be32
// instead.
void put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xff); v.push_back((x >> 8) & 0xff); }
void put32(std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xffff); put16(v, x >> 16); }

}  // namespace

namespace {

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24)); v.push_back(uint8_t(x >> 16)); v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x));
}

// The length field counts the data alone, while the CRC covers type and data but not the length.
// `start` is an index and not a pointer because the inserts may move the vector's storage.
void png_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
    put_be32(out, uint32_t(n));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    put_be32(out, uint32_t(crc32(0L, out.data() + start, uInt(n + 4))));
}

// Deflate at zlib's default level 6, cut into pieces compressed side by side: each piece
// is primed with the 32 KiB before it and ends on a byte boundary (sync flush), so the
// pieces join into one zlib stream that any inflater reads as usual.
Result<std::vector<uint8_t>> deflate_parallel(const std::vector<uint8_t>& data) {
    constexpr size_t kPiece = 1 << 20, kWindow = 32768;
    // Rounds up, so 2.5 MiB makes 3 pieces. The minimum of 1 lets empty input still give a
    // complete zlib stream.
    const size_t pieces = std::max<size_t>(1, (data.size() + kPiece - 1) / kPiece);
    std::vector<std::vector<uint8_t>> out(pieces);
    std::vector<uLong> adlers(pieces);
    // The parallel tasks write to their own elements, so no lock is needed. This is a vector of
    // int because vector<bool> packs neighbours into one byte, and tasks would then collide.
    std::vector<int> failed(pieces, 0);
    tbb::parallel_for(size_t(0), pieces, [&](size_t i) {
        const size_t begin = i * kPiece, end = std::min(data.size(), begin + kPiece);
        // A checksum of the piece's uncompressed bytes, combined after the loop into the one for
        // the whole stream.
        adlers[i] = adler32(adler32(0L, Z_NULL, 0), data.data() + begin, uInt(end - begin));
        z_stream z{};
        // Negative window bits ask for raw deflate without header or trailer; the joined stream
        // gets a single header and checksum further down.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed[i] = 1;
            return;
        }
        if (begin > 0) {
            // The dictionary comes from the input, not from another piece's output, so pieces need
            // not wait for each other and matches can still reach back across the cut.
            const size_t dict = std::min(kWindow, begin);
            deflateSetDictionary(&z, data.data() + begin - dict, uInt(dict));
        }
        // Large enough to compress the piece in a single call; the 16 extra bytes leave room for
        // the empty block that a sync flush appends.
        out[i].resize(deflateBound(&z, uLong(end - begin)) + 16);
        z.next_in = const_cast<Bytef*>(data.data() + begin);
        z.avail_in = uInt(end - begin);
        z.next_out = out[i].data();
        z.avail_out = uInt(out[i].size());
        // The last piece alone is finished, because the final-block flag it sets tells an inflater
        // to stop. Set on an earlier piece, it would cut off the rest.
        const int rc = deflate(&z, i + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH);
        if ((i + 1 == pieces && rc != Z_STREAM_END) || (i + 1 != pieces && rc != Z_OK) || z.avail_in != 0)
            failed[i] = 1;
        out[i].resize(out[i].size() - z.avail_out);
        deflateEnd(&z);
    });
    for (int f : failed)
        if (f) return Error("PNG compression failed");
    std::vector<uint8_t> stream = {0x78, 0x9C};  // zlib header: deflate, 32 KiB window, default level
    uLong adler = adler32(0L, Z_NULL, 0);
    for (size_t i = 0; i < pieces; ++i) {
        stream.insert(stream.end(), out[i].begin(), out[i].end());
        // Uncompressed length of piece `i`, which adler32_combine needs for the part being
        // appended. For 2.5 MiB the lengths are 1, 1 and 0.5 MiB.
        const size_t len = std::min(data.size(), (i + 1) * kPiece) - i * kPiece;
        adler = adler32_combine(adler, adlers[i], z_off_t(len));
    }
    put_be32(stream, uint32_t(adler));
    return stream;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& im) {
    ensure_vips();
    VImage src;
    std::vector<uint8_t> raw;
    try {
        src = png_storable(im);
        raw = raw_bytes(src);
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    const PixelLayout l = layout_of(src);
    const bool deep = format_of(l) == VIPS_FORMAT_USHORT;
    // Bytes per pixel, the distance the Sub filter looks back: 3 for Rgb8, 8 for Rgba16.
    const size_t ch = size_t(channel_count(l)), bpp = ch * (deep ? 2 : 1);
    const uint32_t w = width_of(src), h = height_of(src);
    const size_t row = size_t(w) * bpp;
    // Every row with the Sub filter: each byte minus the byte one pixel to its left.
    std::vector<uint8_t> filtered(size_t(h) * (row + 1));
    // Sub refers to bytes of its own row, so rows can be filtered in parallel.
    tbb::parallel_for(uint32_t(0), h, [&](uint32_t y) {
        const uint8_t* in = raw.data() + size_t(y) * row;
        uint8_t* out = filtered.data() + size_t(y) * (row + 1);
        // Filter type 1 is Sub; the byte precedes each row, hence the `row + 1` spacing.
        out[0] = 1;
        uint8_t* cur = out + 1;
        if (deep) {
            // The swap presumes little-endian samples in memory and must come before the filter,
            // which works on bytes in file order.
            for (size_t i = 0; i < row; i += 2) {  // PNG samples are big-endian
                cur[i] = in[i + 1];
                cur[i + 1] = in[i];
            }
        } else {
            std::memcpy(cur, in, row);
        }
        // Runs from right to left so the left neighbour is still the original byte. Gray bytes 10,
        // 12, 15 become 10, 2, 3; from the left, the last would wrongly be 15 - 2. The first pixel
        // stays as it is, and differences wrap modulo 256.
        for (size_t i = row; i-- > bpp;) cur[i] = uint8_t(cur[i] - cur[i - bpp]);
    });
    // The raw pixels are freed before compression starts, so they do not add to the memory it
    // needs.
    raw.clear();
    raw.shrink_to_fit();
    TRY_ASSIGN(std::vector<uint8_t> zdata, deflate_parallel(filtered));
    filtered.clear();
    filtered.shrink_to_fit();

    static const uint8_t colour_type[] = {0, 4, 2, 6};  // gray, gray+alpha, RGB, RGBA
    const int kind = int(ch) - 1;  // 1, 2, 3 or 4 channels
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.push_back(deep ? 16 : 8);
    ihdr.push_back(colour_type[kind]);
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering (here: Sub on every row)
    ihdr.push_back(0);  // no interlace
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Signature, IHDR, IEND and the frame of one IDAT take 8 + 25 + 12 + 12 = 57 bytes, within the
    // 64; further IDAT chunks add 12 each.
    png.reserve(zdata.size() + 64 + zdata.size() / (8 << 20) * 12);
    png_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    constexpr size_t kIdat = 8 << 20;
    // Readers join the IDAT chunks into one stream, so the cuts may fall anywhere.
    for (size_t off = 0; off < zdata.size(); off += kIdat)
        png_chunk(png, "IDAT", zdata.data() + off, std::min(kIdat, zdata.size() - off));
    png_chunk(png, "IEND", nullptr, 0);
    return png;
}

Result<std::vector<uint8_t>> encode_jpeg(const Image& im, uint8_t quality) {
    return guarded([&] {
        // JPEG keeps 8-bit gray or RGB: alpha is dropped, deeper samples reduced.
        const PixelLayout l = layout_of(im);
        VImage src = is_gray(l) ? convert_layout(im, PixelLayout::L8) : convert_layout(im, PixelLayout::Rgb8);
        // A quality of 0 is raised to 1, and values above 100 are lowered to 100.
        const int q = std::clamp<int>(quality, 1, 100);
        return take_blob(src.jpegsave_buffer(VImage::option()
                                                 ->set("Q", q)
                                                 ->set("interlace", false)
                                                 ->set("optimize_coding", false)
                                                 ->set("strip", true)));
    });
}

Result<std::vector<uint8_t>> encode_gif(const Image& im) {
    return guarded([&] {
        // Gray images are widened to RGB and deeper samples reduced to 8 bits; alpha is kept when
        // the image has it.
        VImage src = convert_layout(im, has_alpha(layout_of(im)) ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        return take_blob(src.gifsave_buffer(VImage::option()->set("strip", true)));
    });
}

Result<std::vector<uint8_t>> encode_tiff(const Image& im) {
    return guarded([&] {
        // Stores the layout as it is, 16-bit and float included; the tag makes the interpretation
        // agree with it.
        return take_blob(tag(im, layout_of(im)).tiffsave_buffer(VImage::option()->set("strip", true)));
    });
}

Result<std::vector<uint8_t>> encode_bmp(const Image& im) {
    return guarded([&]() -> std::vector<uint8_t> {
        const PixelLayout l = layout_of(im);
        const bool gray = l == PixelLayout::L8 || l == PixelLayout::L16;
        const bool alpha = has_alpha(l);
        // Gray with alpha goes to RGBA, because the 8-bit palette form written here has no place
        // for transparency.
        const PixelLayout target = gray ? PixelLayout::L8 : alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        const std::vector<uint8_t> px = raw_bytes(convert_layout(im, target));
        const uint32_t w = width_of(im), h = height_of(im);
        const uint32_t bpp = gray ? 8 : alpha ? 32 : 24;
        // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes, stored as
        // 16.
        const uint64_t row = (uint64_t(w) * bpp / 8 + 3) / 4 * 4;
        const uint32_t header = alpha ? 108 : 40;  // BITMAPV4HEADER carries the alpha mask
        const uint32_t palette = gray ? 256 * 4 : 0;
        // Where the pixels begin: 14 bytes of file header, the info header and the palette, so 14
        // + 40 + 1024 = 1078 for gray.
        const uint64_t offset = 14 + header + palette;
        const uint64_t total = offset + row * h;
        // The header's size fields have 32 bits. The exception is caught by guarded and reaches
        // the caller as an Error.
        if (total > 0xffffffffull) throw VError("Image too large for BMP");
        std::vector<uint8_t> out;
        out.reserve(total);
        out.push_back('B'); out.push_back('M');
        put32(out, uint32_t(total)); put32(out, 0); put32(out, uint32_t(offset));
        put32(out, header); put32(out, w); put32(out, h);  // positive height: bottom-up rows
        put16(out, 1); put16(out, bpp);
        put32(out, alpha ? 3 : 0);  // BI_BITFIELDS : BI_RGB
        put32(out, uint32_t(row * h)); put32(out, 2835); put32(out, 2835);
        put32(out, gray ? 256 : 0); put32(out, 0);
        if (alpha) {
            // Masks for red, green, blue and alpha in a little-endian 32-bit pixel, which match
            // the B, G, R, A byte order written below.
            put32(out, 0x00ff0000); put32(out, 0x0000ff00); put32(out, 0x000000ff); put32(out, 0xff000000);
            put32(out, 0x73524742);  // 'sRGB'
            for (int i = 0; i < 12; ++i) put32(out, 0);  // endpoints and gamma (unused for sRGB)
        }
        if (gray)
            for (int i = 0; i < 256; ++i) { out.push_back(i); out.push_back(i); out.push_back(i); out.push_back(0); }
        const int ch = gray ? 1 : alpha ? 4 : 3;
        // Starts at the last row, as the positive height announces. Testing before the decrement
        // lets the unsigned counter reach row 0 and stop, and handles a height of 0.
        for (uint32_t y = h; y-- > 0;) {
            const uint8_t* src = px.data() + size_t(y) * w * ch;
            size_t written = 0;
            for (uint32_t x = 0; x < w; ++x, src += ch) {
                if (ch == 1) { out.push_back(src[0]); written += 1; continue; }
                out.push_back(src[2]); out.push_back(src[1]); out.push_back(src[0]);
                if (ch == 4) out.push_back(src[3]);
                written += ch;
            }
            // Fills the row up to its padded length, one zero byte in the 5-pixel example.
            for (; written < row; ++written) out.push_back(0);
        }
        return out;
    });
}

Result<std::vector<uint8_t>> encode_ico(const Image& im) {
    const uint32_t w = width_of(im), h = height_of(im);
    if (w < 1 || w > 256 || h < 1 || h > 256)
        return Error(fmt::format("Invalid ICO dimensions {}x{}: each side must be 1 to 256 pixels", w, h));
    TRY_ASSIGN(std::vector<uint8_t> png, encode_png(im));
    // Worked out again from `im` because the encoded PNG is just bytes by now; the directory entry
    // must state the depth the PNG really has, 32 bits for Rgba8.
    const PixelLayout l = layout_of(png_storable(im));
    const uint32_t bits = uint32_t(channel_count(l)) * (format_of(l) == VIPS_FORMAT_UCHAR ? 8 : 16);
    std::vector<uint8_t> out;
    out.reserve(22 + png.size());
    put16(out, 0); put16(out, 1); put16(out, 1);  // reserved, type icon, one image
    // The side is stored in one byte, where 0 stands for 256.
    out.push_back(uint8_t(w == 256 ? 0 : w)); out.push_back(uint8_t(h == 256 ? 0 : h));
    out.push_back(0); out.push_back(0);           // no palette, reserved
    put16(out, 1); put16(out, bits);              // planes, bits per pixel
    // Size and offset of the PNG: it follows the 6-byte directory header and one 16-byte entry, so
    // it starts at 22.
    put32(out, uint32_t(png.size())); put32(out, 22);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

Result<std::vector<uint8_t>> encode_webp(const Image& im, float quality) {
    ensure_vips();
    const uint32_t w = width_of(im), h = height_of(im);
    // Refused before the pixels are computed, so an oversized image costs no decoding.
    if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION)
        return Error(fmt::format("WebP cannot store an image of {}x{} (largest side {} pixels)", w, h,
                                 WEBP_MAX_DIMENSION));
    std::vector<uint8_t> px;
    const PixelLayout layout = layout_of(im);
    const bool rgba = has_alpha(layout);
    try {
        // Any image with an alpha channel (gray or colour, 8- or 16-bit or float) goes in as
        // 8-bit RGBA so its transparency survives; the rest as 8-bit RGB.
        const PixelLayout target = rgba ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        px = layout == target ? raw_bytes(im) : raw_bytes(convert_layout(im, target));
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    WebPConfig config;
    // Fails when the libwebp in use does not match the headers this was built with;
    // WebPPictureInit below makes the same test.
    if (!WebPConfigInit(&config)) return Error("WebP encoder version mismatch");
    config.lossless = 0;
    config.quality = std::clamp(quality, 0.0f, 100.0f);
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return Error("WebP encoder version mismatch");
    pic.width = int(w);
    pic.height = int(h);
    // The last argument is the row stride in bytes. The import converts the pixels into the
    // picture's own planes, which is why `px` can be released before encoding.
    const int ok = rgba ? WebPPictureImportRGBA(&pic, px.data(), int(w) * 4)
                        : WebPPictureImportRGB(&pic, px.data(), int(w) * 3);
    if (!ok) {
        WebPPictureFree(&pic);
        return Error(fmt::format("WebP could not take the pixels of a {}x{} image (out of memory)", w, h));
    }
    px.clear();
    px.shrink_to_fit();
    WebPMemoryWriter writer;
    // The writer grows a buffer as the encoder emits data. It belongs to this function and must be
    // cleared on both the error and the success path.
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    const int enc = WebPEncode(&config, &pic);
    // Read before WebPPictureFree so the message can still name the cause.
    const int code = pic.error_code;
    WebPPictureFree(&pic);
    if (!enc) {
        WebPMemoryWriterClear(&writer);
        return Error(fmt::format("WebP encoding failed (libwebp error {})", code));
    }
    std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

Status write_file_atomic(const fs::path& target, const std::vector<uint8_t>& bytes) {
    // The view carries an explicit length, so zero bytes in the image data do not end it early,
    // and nothing is copied to build it.
    return atomic_write(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::img
