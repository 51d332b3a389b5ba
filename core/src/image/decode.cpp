#include "tarnwick/image/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "image/bmp_reader.hpp"
#include "image/gif_reader.hpp"
#include "image/jpeg_detail.hpp"
#include "image/vips_detail.hpp"
#include "platform/mapped_file.hpp"
#include "tarnwick/platform/files.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;
using vips::VImage;
using vips::VError;
using namespace detail;

namespace {

std::string lower_ext(const fs::path& p) {
    std::string e = p.extension().string();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e;
}

}  // namespace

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

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// The entry of an icon directory with the most pixels (then the most bits per pixel); the
// first such entry on a tie.
int largest_ico_entry(const uint8_t* d, size_t n) {
    const uint32_t count = le16(d + 4);
    int best = 0;
    uint64_t best_area = 0;
    uint32_t best_bits = 0;
    for (uint32_t k = 0; k < count && 6 + 16 * size_t(k + 1) <= n; ++k) {
        const uint8_t* e = d + 6 + 16 * k;
        const uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
        const uint32_t bits = le16(e + 6);
        if (w * h > best_area || (w * h == best_area && bits > best_bits)) {
            best = int(k);
            best_area = w * h;
            best_bits = bits;
        }
    }
    return best;
}

// Where the image of an icon's largest entry lies in the file, and whether it is a PNG (else
// a bitmap without its file header).
struct IconImage {
    size_t at = 0;
    size_t size = 0;
    bool png = false;
};

Result<IconImage> icon_image(const uint8_t* d, size_t n) {
    const int k = largest_ico_entry(d, n);
    if (6 + 16 * size_t(k + 1) > n) return Error("Icon directory ends before it is complete");
    const uint8_t* e = d + 6 + 16 * size_t(k);
    IconImage im;
    im.size = uint32_t(le16(e + 8)) | (uint32_t(le16(e + 10)) << 16);
    im.at = uint32_t(le16(e + 12)) | (uint32_t(le16(e + 14)) << 16);
    if (im.at >= n || im.size > n - im.at) return Error("Icon image lies outside the file");
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    im.png = im.size >= 8 && std::memcmp(d + im.at, png_sig, 8) == 0;
    return im;
}

// A decoded image keeps none of its file's metadata: an orientation is applied to the pixels
// (or not) by the pipeline, never passed on, and no output carries its source's EXIF, XMP,
// IPTC or comments.
VImage without_metadata(const VImage& im) {
    VImage out = im.copy();
    gchar** fields = vips_image_get_fields(out.get_image());
    for (gchar** f = fields; f && *f; ++f) {
        const std::string_view name(*f);
        const bool drop = name == VIPS_META_ORIENTATION || name.starts_with("exif-") || name.starts_with("xmp") ||
                          name.starts_with("iptc") || name.starts_with("ipct") || name.starts_with("photoshop") ||
                          name.starts_with("icc-profile") || name.find("comment") != std::string_view::npos;
        if (drop) vips_image_remove(out.get_image(), *f);
    }
    g_strfreev(fields);
    return out;
}

// libvips' loaders can lose a decode error that happens on one of several worker threads and
// hand back a grey-filled image; a file that ends early is therefore refused before decoding.
// Once the first scan has started, an FF D9 pair can only be the end-of-image marker:
// entropy-coded data follows every FF byte with 00 or a restart number. A file whose last
// bytes hold that marker is therefore whole, and finding it there takes a look at the tail
// instead of a walk through megabytes of scan data. Only a file that carries more than
// kTail bytes after its image (a trailer, an appended video) or none is walked segment by
// segment to find out. Damage inside the scan data is the decoder's to find (it fails on
// libjpeg's warnings).
Status check_jpeg_complete(const uint8_t* d, size_t n) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return Error("Not a JPEG file (no SOI marker)");
    bool tail_checked = false;
    size_t i = 2;
    while (i < n) {
        if (d[i] != 0xFF) {
            ++i;  // stray byte between segments: tolerated, as libjpeg does
            continue;
        }
        while (i < n && d[i] == 0xFF) ++i;  // fill bytes
        if (i >= n) break;
        const uint8_t m = d[i++];
        if (m == 0xD9) return {};
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (i + 2 > n) break;
        const size_t len = (size_t(d[i]) << 8) | d[i + 1];
        if (len < 2 || i + len > n) break;
        i += len;
        if (m == 0xDA) {
            if (!tail_checked) {
                tail_checked = true;
                constexpr size_t kTail = 64 * 1024;
                const size_t low = std::max(i, n > kTail ? n - kTail : size_t(0));
                for (size_t j = n; j >= low + 2; --j)
                    if (d[j - 1] == 0xD9 && d[j - 2] == 0xFF) return {};
            }
            // Entropy-coded data runs to the next marker that is not a stuffed zero or a
            // restart marker.
            while (i + 1 < n && !(d[i] == 0xFF && d[i + 1] != 0x00 && !(d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)))
                ++i;
            if (i + 1 >= n) break;
        }
    }
    return Error("Premature end of JPEG file");
}

Status check_complete(const uint8_t* d, size_t n, Decoder dec) {
    switch (dec) {
        case Decoder::Jpeg: return check_jpeg_complete(d, n);
        case Decoder::WebP: {
            if (n < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0)
                return Error("Not a WebP file (bad RIFF header)");
            const uint64_t riff = uint64_t(d[4]) | (uint64_t(d[5]) << 8) | (uint64_t(d[6]) << 16) | (uint64_t(d[7]) << 24);
            if (riff + 8 > n) return Error("Premature end of WebP file");
            return {};
        }
        // Walked by scan_gif() when the source is opened.
        case Decoder::Gif: break;
        case Decoder::Tiff: {
            if (n < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M')))
                return Error("Not a TIFF file (bad byte-order mark)");
            return {};
        }
        // Read from its descriptor, a piece at a time: check_png_complete_fd().
        case Decoder::Png: break;
        // Walked by scan_bmp() when the source is opened.
        case Decoder::Bmp: break;
        case Decoder::Ico:
            if (n < 6 || d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0 || (d[4] | d[5]) == 0)
                return Error("Not an ICO file (bad icon directory header)");
            return {};
    }
    return {};
}

Result<VImage> open_blob(VipsBlob* blob, Decoder d, int shrink) {
    try {
        auto opt = [&] {
            return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
        };
        switch (d) {
            case Decoder::Jpeg: {
                // libjpeg reports damaged entropy data ("premature end of data segment") as a
                // warning and fills the rest with grey; here it is a failure.
                auto o = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_WARNING);
                if (shrink > 1) o->set("shrink", shrink);
                return VImage::jpegload_buffer(blob, o);
            }
            case Decoder::WebP: {
                auto o = opt();
                if (shrink > 1) o->set("scale", 1.0 / shrink);
                return VImage::webpload_buffer(blob, o);
            }
            // Read from their descriptor (open_state), never from a blob.
            case Decoder::Png:
            case Decoder::Tiff: break;
            // Read by our own readers (decode_direct), never through libvips.
            case Decoder::Gif:
            case Decoder::Bmp: break;
            // An icon whose largest entry is a PNG: the blob holds that entry alone (a bitmap
            // entry is read by decode_direct).
            case Decoder::Ico: return VImage::pngload_buffer(blob, opt());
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

// A PNG is whole when it runs to its IEND chunk, and undamaged when every critical chunk's
// checksum holds. Read from a descriptor a piece at a time, so that a large file is never
// held in memory next to the image decoded from it.
Status check_png_complete_fd(int fd) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> buf(size_t(1) << 20);
    auto read_at = [&](uint64_t at, uint8_t* into, size_t n) -> Result<bool> {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, into + got, n - got, off_t(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Error(os_error_text(errno));
            if (r == 0) return false;
            got += size_t(r);
        }
        return true;
    };
    uint8_t head[8];
    TRY_ASSIGN(bool whole, read_at(0, head, 8));
    if (!whole || std::memcmp(head, sig, 8) != 0) return Error("Not a PNG file (bad signature)");
    uint64_t at = 8;
    for (;;) {
        uint8_t chunk[8];
        TRY_ASSIGN(whole, read_at(at, chunk, 8));
        if (!whole) break;
        const uint64_t len = be32(chunk);
        // A critical chunk (IHDR, PLTE, IDAT, IEND: upper-case first letter) with a bad
        // checksum is damage. The loader notices it only at the end of the data, on
        // whichever thread reads it, and may hand back the rows it had by then.
        const bool critical = (chunk[4] & 0x20) == 0;
        uLong crc = crc32(0L, chunk + 4, 4);
        uint64_t left = len, from = at + 8;
        while (left > 0) {
            const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
            TRY_ASSIGN(whole, read_at(from, buf.data(), n));
            if (!whole) return Error("Premature end of PNG file");
            if (critical) crc = crc32(crc, buf.data(), uInt(n));
            from += n;
            left -= n;
        }
        uint8_t stored[4];
        TRY_ASSIGN(whole, read_at(from, stored, 4));
        if (!whole) break;
        if (critical && uint32_t(crc) != be32(stored))
            return Error(fmt::format("PNG {} chunk has a bad checksum",
                                     std::string_view(reinterpret_cast<const char*>(chunk + 4), 4)));
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) return {};
        at = from + 4;
    }
    return Error("Premature end of PNG file");
}

Status check_decode_limit(uint64_t width, uint64_t height, uint64_t bands, uint64_t sample_bytes) {
    const uint64_t bytes = width * height * bands * sample_bytes;
    if (bytes > kDecodeLimitBytes)
        return Error(fmt::format("Image of {}x{} would need {} bytes to decode, more than the limit of {} bytes",
                                 width, height, bytes, kDecodeLimitBytes));
    return {};
}

Status check_decode_limit(const VImage& im) {
    return check_decode_limit(uint64_t(im.width()), uint64_t(im.height()), uint64_t(im.bands()),
                              uint64_t(bytes_per_sample(im.format())));
}

// An uninitialised 8-bit memory image (gray with one or two bands, else sRGB) that a reader
// fills in place: the image that is handed back, so that the pixels are held once.
Result<Image> new_pixels(uint32_t width, uint32_t height, int bands, uint8_t*& pixels) {
    VipsImage* raw = vips_image_new_memory();
    vips_image_init_fields(raw, int(width), int(height), bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_write_prepare(raw) != 0) {
        g_object_unref(raw);
        return Error(vips_message(VError()));
    }
    Image out(raw);  // owns the reference from here
    pixels = reinterpret_cast<uint8_t*>(VIPS_IMAGE_ADDR(raw, 0, 0));
    return out;
}

// A regular file opened for reading without blocking (a FIFO or device never gets here).
Result<int> open_regular(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error(os_error_text(errno));
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
        const int err = errno;
        ::close(fd);
        return Error(os_error_text(err));
    }
    if (!S_ISREG(sb.st_mode)) {
        ::close(fd);
        return Error("Not a regular file");
    }
    if (sb.st_size == 0) {
        ::close(fd);
        return Error("The file is empty");
    }
    return fd;
}

}  // namespace

struct Source::State {
    fs::path path;
    Decoder decoder = Decoder::Jpeg;
    std::shared_ptr<const MappedFile> file;  // the mapped bytes, or
    VipsSource* stream = nullptr;            // the descriptor a TIFF or PNG is read through
    VipsBlob* blob = nullptr;
    // GIF and BMP files are read by our own readers straight into the returned image.
    std::optional<detail::GifLayout> gif;
    std::optional<detail::BmpLayout> bmp;
    // The image a reader decoded for open_image(), handed on to decode_whole() of the same
    // source so that the file is not decoded twice.
    mutable std::mutex mutex;
    mutable std::optional<Image> decoded;
    ~State() {
        if (blob) vips_area_unref(VIPS_AREA(blob));
        if (stream) g_object_unref(stream);
    }
};

Result<Source> Source::open(const fs::path& path) {
    TRY_ASSIGN(const Decoder d, decoder_or_error(path));
    return open(path, d);
}

Result<Source> Source::open(const fs::path& path, const Decoder d) {
    ensure_vips();
    auto state = std::make_shared<State>();
    state->path = path;
    state->decoder = d;
    if (d == Decoder::Tiff || d == Decoder::Png) {
        TRY_ASSIGN(const int fd, open_regular(path));
        Status checked;
        if (d == Decoder::Png) {
            checked = check_png_complete_fd(fd);
        } else {
            uint8_t head[8] = {};  // a TIFF needs only its byte-order mark checked
            const ssize_t got = ::pread(fd, head, sizeof head, 0);
            checked = got < 0 ? Status(Error(os_error_text(errno))) : check_complete(head, size_t(got), d);
        }
        if (!checked.ok()) {
            ::close(fd);
            return std::move(checked).error();
        }
        state->stream = vips_source_new_from_descriptor(fd);  // takes a duplicate
        ::close(fd);
        if (!state->stream) return Error(vips_message(VError()));
    } else {
        TRY_ASSIGN(std::shared_ptr<const MappedFile> file, MappedFile::open(path));
        TRY(check_complete(file->data(), file->size(), d));
        if (d == Decoder::Gif) {
            TRY_ASSIGN(state->gif, scan_gif(file->data(), file->size()));
        } else if (d == Decoder::Bmp) {
            TRY_ASSIGN(state->bmp, scan_bmp(file->data(), file->size()));
        }
        // A multi-size icon is read at its largest entry.
        size_t blob_at = 0, blob_size = file->size();
        if (d == Decoder::Ico) {
            TRY_ASSIGN(const IconImage icon, icon_image(file->data(), file->size()));
            if (icon.png) {
                blob_at = icon.at;
                blob_size = icon.size;
            } else {
                TRY_ASSIGN(state->bmp, scan_icon_dib(file->data(), file->size(), icon.at));
            }
        }
        state->file = file;
        // libvips reads the mapped bytes in place; the blob keeps the mapping alive for as
        // long as an image decoded from it does.
        state->blob = vips_blob_new(
            [](void*, void* area) {
                delete static_cast<std::shared_ptr<const MappedFile>*>(VIPS_AREA(area)->client);
                return 0;
            },
            file->data() + blob_at, blob_size);
        VIPS_AREA(state->blob)->client = new std::shared_ptr<const MappedFile>(std::move(file));
    }
    Source source;
    source.state_ = std::move(state);
    return source;
}

const fs::path& Source::path() const { return state_->path; }
Decoder Source::decoder() const { return state_->decoder; }
const uint8_t* Source::data() const { return state_->file ? state_->file->data() : nullptr; }
size_t Source::size() const { return state_->file ? state_->file->size() : 0; }

Status Source::check_intact() const {
    if (state_->file && state_->file->cut_short()) return Error("The file was cut short while it was being read");
    return {};
}

namespace {

bool reads_directly(const Source::State& state) { return state.gif || state.bmp; }

Header direct_header(const Source::State& state) {
    return state.gif ? Header{state.gif->width, state.gif->height} : Header{state.bmp->width, state.bmp->height};
}

// The whole image from our own reader, the decode limit checked before anything is allocated.
Result<Image> decode_direct(const Source::State& state) {
    const uint8_t* data = state.file->data();
    const size_t size = state.file->size();
    const Header size_of = direct_header(state);
    const int bands = state.gif ? state.gif->bands : state.bmp->bands;
    TRY(check_decode_limit(size_of.width, size_of.height, uint64_t(bands), 1));
    // The file was read through once when it was opened (its structure checked); its pages
    // go back before the pixels are allocated, and the decoder gives back what it has read
    // as it goes, so that the file and the image are not held in full at the same time.
    const MappedFile& file = *state.file;
    file.release(0, file.size());
    const auto done_with = [&file](size_t from, size_t to) { file.release(from, to); };
    uint8_t* pixels = nullptr;
    TRY_ASSIGN(Image out, new_pixels(size_of.width, size_of.height, bands, pixels));
    TRY(state.gif ? decode_gif(data, size, *state.gif, pixels, done_with)
                  : decode_bmp(data, size, *state.bmp, pixels, done_with));
    return out;
}

// open_image() has nothing lazy to hand back for a directly read file: it decodes at once and
// keeps the image for decode_whole(), which takes it (`keep` false) instead of decoding again.
Result<Image> direct_image(const Source::State& state, bool keep) {
    std::lock_guard lock(state.mutex);
    if (state.decoded) {
        Image im = *state.decoded;
        if (!keep) state.decoded.reset();
        return im;
    }
    TRY_ASSIGN(Image im, decode_direct(state));
    if (keep) state.decoded = im;
    return im;
}

// The shrink-on-load factor a decoder supports that is nearest below the one asked for.
int load_shrink(int shrink) { return shrink >= 8 ? 8 : shrink >= 4 ? 4 : shrink >= 2 ? 2 : 1; }

Result<VImage> open_state(const Source::State& state, int shrink, bool check_limit) {
    const Decoder d = state.decoder;
    VImage im;
    if (state.stream) {
        try {
            const vips::VSource source(state.stream, vips::NOSTEAL);
            auto opt = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
            im = d == Decoder::Png ? VImage::pngload_source(source, opt) : VImage::tiffload_source(source, opt);
        } catch (const VError& e) {
            return Error(vips_message(e));
        }
    } else {
        TRY_ASSIGN(im, open_blob(state.blob, d, 1));
    }
    if (check_limit) TRY(check_decode_limit(im));
    if (shrink > 1 && (d == Decoder::Jpeg || d == Decoder::WebP)) {
        TRY_ASSIGN(im, open_blob(state.blob, d, load_shrink(shrink)));
    }
    try {
        return without_metadata(im);
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

}  // namespace

Result<Header> read_header(const Source& source) {
    if (reads_directly(*source.state_)) return direct_header(*source.state_);
    TRY_ASSIGN(VImage im, open_state(*source.state_, 1, false));
    return Header{width_of(im), height_of(im)};
}

Result<Header> read_header(const fs::path& path) {
    TRY_ASSIGN(Source source, Source::open(path));
    return read_header(source);
}

Result<Header> read_header_as(const fs::path& path, Decoder decoder) {
    TRY_ASSIGN(Source source, Source::open(path, decoder));
    return read_header(source);
}

Result<Image> open_image(const Source& source, const DecodeOptions& options) {
    if (reads_directly(*source.state_)) return direct_image(*source.state_, true);
    TRY_ASSIGN(VImage im, open_state(*source.state_, options.shrink, true));
    try {
        return normalize(im);
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

Result<Image> open_image(const fs::path& path, const DecodeOptions& options) {
    TRY_ASSIGN(Source source, Source::open(path));
    return open_image(source, options);
}

Result<Image> materialize(const Image& image, const CancelToken* cancel) {
    ensure_vips();
    try {
        if (cancel == nullptr) return image.copy_memory();
        TRY_ASSIGN(const detail::PixelBlock block, detail::pixel_block(image, cancel));
        return block.holder;
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

namespace {

// A still WebP decoded by libwebp straight into the memory image that is handed back, at
// 1/shrink of its size (each side rounded to nearest, halves to even, as libvips' loader
// rounds its scale). libvips' loader decodes
// into a frame of its own and copies it out, which holds the pixels twice at the peak.
// Animations (and anything libwebp cannot describe) are left to libvips: nullopt.
std::optional<Result<Image>> decode_webp_direct(const uint8_t* data, size_t size, int shrink) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.has_animation) return std::nullopt;
    const int w = std::max(1, int(std::lrint(double(features.width) / shrink)));
    const int h = std::max(1, int(std::lrint(double(features.height) / shrink)));
    const int bands = features.has_alpha ? 4 : 3;
    uint8_t* pixels = nullptr;
    auto made = new_pixels(uint32_t(w), uint32_t(h), bands, pixels);
    if (!made.ok()) return Result<Image>(std::move(made).error());
    Image out = std::move(made).value();
    const size_t stride = size_t(w) * size_t(bands), bytes = stride * size_t(h);
    bool done = false;
    if (shrink == 1) {
        done = (bands == 4 ? WebPDecodeRGBAInto(data, size, pixels, bytes, int(stride))
                           : WebPDecodeRGBInto(data, size, pixels, bytes, int(stride))) != nullptr;
    } else {
        // libwebp resamples while it decodes, so the full-size frame is never made.
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return std::nullopt;
        config.options.use_scaling = 1;
        config.options.scaled_width = w;
        config.options.scaled_height = h;
        config.output.colorspace = bands == 4 ? MODE_RGBA : MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = pixels;
        config.output.u.RGBA.stride = int(stride);
        config.output.u.RGBA.size = bytes;
        done = WebPDecode(data, size, &config) == VP8_STATUS_OK;
        WebPFreeDecBuffer(&config.output);
    }
    if (!done) return Result<Image>(Error("WebP decoding failed: the image data is damaged"));
    return Result<Image>(std::move(out));
}

// libjpeg's state for one decode, apart from anything with a destructor: a libjpeg error
// leaves through longjmp into the step that called it.
struct JpegReader {
    JpegErrors err;
    jpeg_decompress_struct d{};
    bool created = false;
};

// Reads the header and, with `start`, starts the decoder at 1/shrink of the size (libjpeg's
// scaled inverse transform: 1, 2, 4 or 8). Answers 1 when libjpeg can hand
// out the samples as they are stored (gray, or YCbCr/RGB as RGB) within the decode limit,
// 0 when the file is left to libvips (CMYK, YCCK, over the limit: it reports that),
// -1 on a failure (its message in r.err.text).
int jpeg_begin(JpegReader& r, const uint8_t* data, size_t size, bool start, int shrink = 1) {
    if (setjmp(r.err.jump)) return -1;
    r.d.err = jpeg_errors(r.err, true);
    jpeg_create_decompress(&r.d);
    r.created = true;
    jpeg_mem_src(&r.d, data, static_cast<unsigned long>(size));
    if (start) jpeg_save_markers(&r.d, JPEG_APP0 + 1, 0xFFFF);  // the EXIF block, for the resolution
    jpeg_read_header(&r.d, TRUE);
    if (r.d.num_components == 1 && r.d.jpeg_color_space == JCS_GRAYSCALE)
        r.d.out_color_space = JCS_GRAYSCALE;
    else if (r.d.num_components == 3 && (r.d.jpeg_color_space == JCS_YCbCr || r.d.jpeg_color_space == JCS_RGB))
        r.d.out_color_space = JCS_RGB;
    else
        return 0;
    if (!check_decode_limit(r.d.image_width, r.d.image_height, uint64_t(r.d.num_components), 1).ok()) return 0;
    if (start) {
        r.d.scale_num = 1;
        r.d.scale_denom = static_cast<unsigned>(shrink);
        jpeg_start_decompress(&r.d);
    }
    return 1;
}

// Both readers below stop between two rows once `cancel` is raised: false with `cancelled`
// set; the decoder is then destroyed unfinished.
bool jpeg_rows(JpegReader& r, uint8_t* pixels, size_t stride, const CancelToken* cancel, bool& cancelled) {
    if (setjmp(r.err.jump)) return false;
    while (r.d.output_scanline < r.d.output_height) {
        if (is_cancelled(cancel)) {
            cancelled = true;
            return false;
        }
        JSAMPROW row = pixels + size_t(r.d.output_scanline) * stride;
        jpeg_read_scanlines(&r.d, &row, 1);
    }
    jpeg_finish_decompress(&r.d);
    return true;
}

// The same into an image of `width` x `height` pixels, smaller than the decoder's output: each
// row passes through `spare` (one output row) and the rows beyond `height` are read and
// dropped, as libjpeg must see every row to finish.
bool jpeg_rows_cropped(JpegReader& r, uint8_t* pixels, uint32_t width, uint32_t height, uint8_t* spare,
                       const CancelToken* cancel, bool& cancelled) {
    if (setjmp(r.err.jump)) return false;
    const size_t bytes = size_t(width) * size_t(r.d.output_components);
    while (r.d.output_scanline < r.d.output_height) {
        if (is_cancelled(cancel)) {
            cancelled = true;
            return false;
        }
        const JDIMENSION y = r.d.output_scanline;
        JSAMPROW row = spare;
        jpeg_read_scanlines(&r.d, &row, 1);
        if (y < height) std::memcpy(pixels + size_t(y) * bytes, spare, bytes);
    }
    jpeg_finish_decompress(&r.d);
    return true;
}

// The resolution of a JPEG as libvips' loader reads it (and a TIFF output carries): 72 dpi
// unless the JFIF block gives a density (in dpi, per cm, or an aspect ratio), which the
// first EXIF block's XResolution, YResolution and ResolutionUnit (inches when absent)
// override. Pixels per millimetre, and the unit it came in ("in", "cm" or none).
struct Resolution {
    double x = 72.0 / 25.4, y = 72.0 / 25.4;
    const char* unit = nullptr;
};

Resolution jpeg_resolution(const jpeg_decompress_struct& d) {
    Resolution r;
    if (d.saw_JFIF_marker && !(d.X_density == 1 && d.Y_density == 1) && d.X_density > 0 && d.Y_density > 0) {
        switch (d.density_unit) {
            case 0: r.y = r.x * double(d.X_density) / double(d.Y_density); break;
            case 1: r = {d.X_density / 25.4, d.Y_density / 25.4, "in"}; break;
            case 2: r = {d.X_density / 10.0, d.Y_density / 10.0, "cm"}; break;
            default: break;
        }
    }
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        const uint8_t* t = m->data + 6;
        const size_t n = m->data_length - 6;
        const bool big = t[0] == 'M';
        auto u16 = [&](size_t at) -> uint32_t { return big ? uint32_t(t[at] << 8 | t[at + 1]) : uint32_t(t[at + 1] << 8 | t[at]); };
        auto u32 = [&](size_t at) -> uint32_t { return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at); };
        const size_t ifd = u32(4);
        if (ifd + 2 > n) break;
        std::optional<double> x, y;
        uint32_t unit = 2;
        for (uint32_t i = 0, count = u16(ifd); i < count && ifd + 2 + 12 * (i + 1) <= n; ++i) {
            const size_t e = ifd + 2 + 12 * i;
            const uint32_t tag = u16(e), type = u16(e + 2);
            if ((tag == 0x011A || tag == 0x011B) && type == 5) {
                const size_t at = u32(e + 8);
                if (at + 8 > n || u32(at + 4) == 0) continue;
                (tag == 0x011A ? x : y) = double(u32(at)) / double(u32(at + 4));
            } else if (tag == 0x0128 && type == 3) {
                unit = u16(e + 8);
            }
        }
        if (x && y) {
            if (unit == 1) r = {*x, *y, nullptr};
            else if (unit == 2) r = {*x / 25.4, *y / 25.4, "in"};
            else if (unit == 3) r = {*x / 10.0, *y / 10.0, "cm"};
        }
        break;  // only the first EXIF block counts
    }
    return r;
}

// A gray or colour JPEG decoded by libjpeg straight into the memory image that is handed
// back: libvips' loader would start its worker threads to fill a copy of its own, which for
// a small photo costs more than the decoding. The pixels are the ones libvips reads, at a
// reduced size too: its loader asks libjpeg for the same scaling and keeps the stored size
// divided by the factor, rounded down (libjpeg rounds up). CMYK and YCCK files (which libvips
// turns into sRGB) and decodes over the limit, which is checked at the stored size, are left
// to it: nullopt.
std::optional<Result<Image>> decode_jpeg_direct(const uint8_t* data, size_t size, int shrink,
                                                const CancelToken* cancel) {
    JpegReader r;
    auto done = [&r] {
        if (r.created) jpeg_destroy_decompress(&r.d);
    };
    const int started = jpeg_begin(r, data, size, true, shrink);
    if (started <= 0) {
        const std::string text = r.err.text;
        done();
        if (started == 0) return std::nullopt;
        return Result<Image>(Error(text));
    }
    const int bands = r.d.output_components;
    const uint32_t width = std::min<uint32_t>(r.d.output_width, std::max<uint32_t>(1, r.d.image_width / shrink));
    const uint32_t height = std::min<uint32_t>(r.d.output_height, std::max<uint32_t>(1, r.d.image_height / shrink));
    uint8_t* pixels = nullptr;
    auto made = new_pixels(width, height, bands, pixels);
    if (!made.ok()) {
        done();
        return Result<Image>(std::move(made).error());
    }
    const Resolution res = jpeg_resolution(r.d);
    VipsImage* im = made->get_image();
    im->Xres = res.x;
    im->Yres = res.y;
    if (res.unit) vips_image_set_string(im, "resolution-unit", res.unit);
    std::vector<uint8_t> spare;
    if (width != r.d.output_width || height != r.d.output_height)
        spare.resize(size_t(r.d.output_width) * size_t(bands));
    bool cancelled = false;
    const bool ok = spare.empty() ? jpeg_rows(r, pixels, size_t(width) * size_t(bands), cancel, cancelled)
                                  : jpeg_rows_cropped(r, pixels, width, height, spare.data(), cancel, cancelled);
    const std::string text = r.err.text;
    done();
    if (cancelled) return Result<Image>(Error("Cancelled"));
    if (!ok) return Result<Image>(Error(text));
    return Result<Image>(std::move(made).value());
}

}  // namespace

std::optional<Header> plain_jpeg_header(const Source& source) {
    if (source.decoder() != Decoder::Jpeg || !source.data()) return std::nullopt;
    JpegReader r;
    const int plain = jpeg_begin(r, source.data(), source.size(), false);
    Header h;
    if (plain == 1) {
        h.width = r.d.image_width;
        h.height = r.d.image_height;
        h.bands = uint32_t(r.d.num_components);
    }
    if (r.created) jpeg_destroy_decompress(&r.d);
    if (plain != 1 || h.width == 0 || h.height == 0) return std::nullopt;
    return h;
}

Result<Image> decode_whole(const Source& source, const DecodeOptions& options) {
    const int shrink = load_shrink(options.shrink);
    if (is_cancelled(options.cancel)) return Error("Cancelled");
    if (reads_directly(*source.state_)) {
        TRY_ASSIGN(Image pixels, direct_image(*source.state_, false));
        TRY(source.check_intact());
        return pixels;
    }
    if (source.decoder() == Decoder::Jpeg && source.data()) {  // the limit is checked from the header
        if (auto direct = decode_jpeg_direct(source.data(), source.size(), shrink, options.cancel)) {
            TRY_ASSIGN(Image pixels, std::move(*direct));
            TRY(source.check_intact());
            return pixels;
        }
    }
    if (source.decoder() == Decoder::WebP && source.data()) {
        // The limit is checked from the header first, as for every other decode.
        if (auto header = open_state(*source.state_, 1, true); !header.ok()) return std::move(header).error();
        if (auto direct = decode_webp_direct(source.data(), source.size(), shrink)) {
            TRY_ASSIGN(Image pixels, std::move(*direct));
            TRY(source.check_intact());
            return pixels;
        }
    }
    TRY_ASSIGN(Image im, open_image(source, DecodeOptions{shrink}));
    TRY_ASSIGN(Image pixels, materialize(im, options.cancel));
    TRY(source.check_intact());
    return pixels;
}

Result<Image> decode_file(const fs::path& path) {
    TRY_ASSIGN(Source source, Source::open(path));
    return decode_whole(source);
}

}  // namespace tarnwick::img
