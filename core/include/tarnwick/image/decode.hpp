#pragma once
// Decoding files into images: the decoder an extension selects, the decode limit, lazy
// opening and one evaluation into memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::img {

// Largest decoded image (bytes of its pixels in the decoded layout) a decoder may produce.
inline constexpr uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// The decoder a file name selects, by its extension compared without regard to case.
enum class Decoder { Jpeg, Png, WebP, Tiff, Gif, Bmp, Ico };
std::optional<Decoder> decoder_for(const std::filesystem::path& path);

struct DecodeOptions {
    // JPEG/WebP shrink-on-load: decode at 1/shrink of the size (1, 2, 4 or 8). Callers
    // pick it so that the decoded image is still at least as large as their target.
    int shrink = 1;
    // Once raised, a whole decode (decode_whole) stops between rows or tiles with the error
    // "Cancelled".
    const CancelToken* cancel = nullptr;
};

// Header of a file: its size as stored, without decoding pixels.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bands = 0;  // samples per pixel as decoded; 0 when not read
};

// An input file, opened once and shared by the header, the EXIF reading and every decode
// of it (a reopen at a reduced size included). JPEG, WebP, GIF, BMP and ICO files are
// mapped read-only, so their bytes come straight from the page cache; a TIFF or PNG, which
// can hold its pixels uncompressed, is read from its descriptor as the decoder asks, so a
// large file is never held in memory beside its decoded image.
class Source {
public:
    // Opens a regular file with the decoder its extension selects and checks that it is
    // whole (a damaged or cut-short file fails here).
    static Result<Source> open(const std::filesystem::path& path);
    // The same with a given decoder, for a file whose name does not tell its format.
    static Result<Source> open(const std::filesystem::path& path, Decoder decoder);

    const std::filesystem::path& path() const;
    Decoder decoder() const;
    // The file's bytes when they are mapped; null for a file read from its descriptor.
    const uint8_t* data() const;
    size_t size() const;
    // Fails when the file was cut short by another process while it was being decoded.
    Status check_intact() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    friend Result<Header> read_header(const Source&);
    friend std::optional<Header> plain_jpeg_header(const Source&);
    friend Result<Image> open_image(const Source&, const DecodeOptions&);
    friend Result<Image> decode_whole(const Source&, const DecodeOptions&);
};

Result<Header> read_header(const Source& source);
Result<Header> read_header(const std::filesystem::path& path);
// The same for a file whose name does not tell its format (a cache entry without an
// extension): read with the given decoder.
Result<Header> read_header_as(const std::filesystem::path& path, Decoder decoder);

// The size and samples per pixel of a gray or colour JPEG, read by libjpeg from its header,
// when the whole image stays within the decode limit: such a file is decoded by libjpeg
// straight into memory (decode_whole) without starting a libvips operation. None for any
// other file (another format, CMYK, a header libjpeg refuses, a decode over the limit):
// open_image() then reports what it finds.
std::optional<Header> plain_jpeg_header(const Source& source);

// Opens the file with the decoder its extension selects (no content sniffing), checks
// the decode limit from the header, and returns a lazy image in a normalised layout.
// Pixels are read when the image is first evaluated (see materialize()).
Result<Image> open_image(const Source& source, const DecodeOptions& options = {});
Result<Image> open_image(const std::filesystem::path& path, const DecodeOptions& options = {});
// Evaluates an image into memory once; decoder failures (truncated data, ...) surface here.
// Stops with "Cancelled" soon after `cancel` is raised.
Result<Image> materialize(const Image& image, const CancelToken* cancel = nullptr);
// open_image + materialize: the whole image in memory, decoded once. A still WebP is decoded
// straight into the returned image, as is a gray or colour JPEG (see plain_jpeg_header).
// `options.shrink` applies to JPEG and WebP alone (other formats come at full size); the
// decode limit and the errors are those of the full-size decode.
Result<Image> decode_whole(const Source& source, const DecodeOptions& options = {});
// Source::open + decode_whole.
Result<Image> decode_file(const std::filesystem::path& path);

}  // namespace tarnwick::img
