#include "tarnwick/image/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/vips_detail.hpp"
#include "platform/mapped_file.hpp"
#include "tarnwick/jobs/job_scan.hpp"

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

// Once the first scan has started, an FF D9 pair can only be the end-of-image marker:
// entropy-coded data follows every FF byte with 00 or a restart number. A file whose last
// bytes hold that marker is therefore whole, and finding it there takes a look at the tail
// instead of a walk through megabytes of scan data. Only a file that carries more than
// kTail bytes after its image (a trailer, an appended video) or none is walked segment by
// segment to find out.
Status check_jpeg_complete(const uint8_t* d, size_t n) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return Error("Not a JPEG file (no SOI marker)");
    const Error premature("Premature end of JPEG file");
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
    return premature;
}

// libvips' loaders can lose a decode error that happens on one of several worker threads and
// hand back a grey-filled image; a file that ends early is therefore refused before decoding.
Status check_complete(const uint8_t* d, size_t n, Decoder dec) {
    switch (dec) {
        case Decoder::Jpeg: return check_jpeg_complete(d, n);
        case Decoder::Png: {
            static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
            if (n < 8 || std::memcmp(d, sig, 8) != 0) return Error("Not a PNG file (bad signature)");
            size_t i = 8;
            while (i + 12 <= n) {
                const uint64_t len = be32(d + i);
                if (i + 12 + len > n) break;
                if (std::memcmp(d + i + 4, "IEND", 4) == 0) return {};
                i += 12 + len;
            }
            return Error("Premature end of PNG file");
        }
        case Decoder::WebP: {
            if (n < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0)
                return Error("Not a WebP file (bad RIFF header)");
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
                auto o = opt();
                if (shrink > 1) o->set("shrink", shrink);
                return VImage::jpegload_buffer(blob, o);
            }
            case Decoder::Png: return VImage::pngload_buffer(blob, opt());
            case Decoder::WebP: {
                auto o = opt();
                if (shrink > 1) o->set("scale", 1.0 / shrink);
                return VImage::webpload_buffer(blob, o);
            }
            case Decoder::Tiff: return VImage::tiffload_buffer(blob, opt());
            case Decoder::Gif: return VImage::gifload_buffer(blob, opt());
            // ImageMagick identifies content itself; the signature check above has already
            // made sure that the extension decides what the file is read as.
            case Decoder::Bmp:
            case Decoder::Ico: load_magick_module(); return VImage::magickload_buffer(blob);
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

}  // namespace

// The mapping lives as long as the longest holder: the source, or any image libvips decodes
// from it (the blob owns a reference of its own).
struct Source::State {
    fs::path path;
    Decoder decoder = Decoder::Jpeg;
    std::shared_ptr<const MappedFile> file;
    VipsBlob* blob = nullptr;
    ~State() {
        if (blob) vips_area_unref(VIPS_AREA(blob));
    }
};

Result<Source> Source::open(const fs::path& path) {
    ensure_vips();
    TRY_ASSIGN(const Decoder d, decoder_or_error(path));
    TRY_ASSIGN(std::shared_ptr<const MappedFile> file, MappedFile::open(path));
    TRY(check_complete(file->data(), file->size(), d));
    auto state = std::make_shared<State>();
    state->path = path;
    state->decoder = d;
    state->file = file;
    state->blob = vips_blob_new(
        [](void*, void* area) {
            delete static_cast<std::shared_ptr<const MappedFile>*>(VIPS_AREA(area)->client);
            return 0;
        },
        file->data(), file->size());
    VIPS_AREA(state->blob)->client = new std::shared_ptr<const MappedFile>(std::move(file));
    Source source;
    source.state_ = std::move(state);
    return source;
}

const fs::path& Source::path() const { return state_->path; }
Decoder Source::decoder() const { return state_->decoder; }
const uint8_t* Source::data() const { return state_->file->data(); }
size_t Source::size() const { return state_->file->size(); }

Status Source::check_intact() const {
    if (state_->file->cut_short()) return Error("The file was cut short while it was being read");
    return {};
}

namespace {

Result<VImage> open_source(const Source& source, VipsBlob* blob, int shrink, bool check_limit) {
    const Decoder d = source.decoder();
    TRY_ASSIGN(VImage im, open_blob(blob, d, 1));
    if (check_limit) {
        const uint64_t bytes = uint64_t(im.width()) * uint64_t(im.height()) * uint64_t(im.bands()) *
                               uint64_t(bytes_per_sample(im.format()));
        if (bytes > kDecodeLimitBytes)
            return Error(fmt::format("Image of {}x{} would need {} bytes to decode, more than the limit of {} bytes",
                                     im.width(), im.height(), bytes, kDecodeLimitBytes));
    }
    if (shrink > 1 && (d == Decoder::Jpeg || d == Decoder::WebP)) {
        const int s = shrink >= 8 ? 8 : shrink >= 4 ? 4 : 2;
        TRY_ASSIGN(im, open_blob(blob, d, s));
    }
    return im;
}

}  // namespace

Result<Header> read_header(const Source& source) {
    TRY_ASSIGN(VImage im, open_source(source, source.state_->blob, 1, false));
    return Header{width_of(im), height_of(im)};
}

Result<Header> read_header(const fs::path& path) {
    TRY_ASSIGN(Source source, Source::open(path));
    return read_header(source);
}

Result<Image> open_image(const Source& source, const DecodeOptions& options) {
    TRY_ASSIGN(VImage im, open_source(source, source.state_->blob, options.shrink, true));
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

Result<Image> materialize(const Image& image) {
    ensure_vips();
    try {
        return image.copy_memory();
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

Result<Image> decode_file(const fs::path& path) {
    TRY_ASSIGN(Source source, Source::open(path));
    TRY_ASSIGN(Image im, open_image(source, {}));
    TRY_ASSIGN(Image pixels, materialize(im));
    TRY(source.check_intact());
    return pixels;
}

}  // namespace tarnwick::img
