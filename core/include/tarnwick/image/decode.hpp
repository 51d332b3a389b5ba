#pragma once
// Decoding files into images: the decoder an extension selects, the decode limit, lazy
// opening and one evaluation into memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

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
};

// Header of a file: its size as stored, without decoding pixels.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
};

class Source;
Result<Header> read_header(const Source& source);
Result<Header> read_header(const std::filesystem::path& path);
// As open_image(path, options), from a source already open.
Result<Image> open_image(const Source& source, const DecodeOptions& options);

// An image file's bytes, read once for every step that looks at them: the header, the EXIF
// fields and the decoders at any scale. Opening selects the decoder by the extension, maps
// the file (no copy) and refuses one that is not whole (a tail without its end marker).
// Copies share the bytes; images decoded from them keep the bytes alive on their own.
class Source {
public:
    static Result<Source> open(const std::filesystem::path& path);
    const std::filesystem::path& path() const;
    Decoder decoder() const;
    const uint8_t* data() const;
    size_t size() const;
    // Fails when the file was cut short by someone else while it was mapped (those bytes
    // read as zeros): a decode that has run is to be checked with this before it is trusted.
    Status check_intact() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    friend Result<Header> read_header(const Source& source);
    friend Result<Image> open_image(const Source& source, const DecodeOptions& options);
};

// Opens the file with the decoder its extension selects (no content sniffing), checks
// the decode limit from the header, and returns a lazy image in a normalised layout.
// Pixels are read when the image is first evaluated (see materialize()).
Result<Image> open_image(const std::filesystem::path& path, const DecodeOptions& options = {});
// Evaluates an image into memory once; decoder failures (truncated data, ...) surface here.
Result<Image> materialize(const Image& image);
// open_image + materialize.
Result<Image> decode_file(const std::filesystem::path& path);

}  // namespace tarnwick::img
