/*
 * Reads the EXIF data of image files with exiv2, works out how the pixels must be turned, and
 * copies the other fields into a finished JPEG. For the orientation, a file's bytes pass through
 * read_exif and exif_orientation_in to plan_from, whose result orient_pixels applies. The copy
 * leaves Orientation out, because a viewer would otherwise turn pixels that are already upright a
 * second time. Trouble with the metadata does not stop an image: planning falls back to
 * orientation 1, and copy_exif_metadata logs a failure and goes on.
 */
#include "tarnwick/image/exif_handler.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "image/exif_detail.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using img::Image;

namespace {
// Events about reading and turning go out under the first name, those of the copy into the output
// under the second.
constexpr const char* kTarget = "tarnwick_core::exif_handler";
constexpr const char* kPipeline = "tarnwick_core::pipeline";
// An APP1 segment's 16-bit length counts itself (2) and "Exif\0\0" (6) too.
constexpr size_t kMaxTiffBlock = 65535 - 8;

// exiv2's XMP setup is not thread-safe, so call_once lets one thread run it while others wait.
// Muting keeps exiv2 from printing its own warnings to stderr.
void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// The EXIF fields of a file's bytes; an error text when there is no block or a broken one.
// The bytes are read in place (exiv2's memory reader does not copy them).
Result<Exiv2::ExifData> read_exif(const uint8_t* data, size_t size) {
    init_exiv2();
    try {
        if (size == 0) return Error("empty file");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(data, long(size));
#pragma GCC diagnostic pop
        if (!image.get()) return Error("unknown image type");
        image->readMetadata();
        // A copy that owns its values, so the result outlives both the exiv2 image and the
        // caller's bytes; inject_exif_into_jpeg frees its input relying on this.
        Exiv2::ExifData exif = image->exifData();
        if (exif.empty()) return Error("no EXIF block");
        return exif;
    } catch (const std::exception& e) {
        // exiv2 reports damaged or unsupported data by throwing; callers get an ordinary error
        // with its text instead.
        return Error(e.what());
    }
}

Result<Exiv2::ExifData> read_exif(const std::vector<uint8_t>& bytes) { return read_exif(bytes.data(), bytes.size()); }

// Tells whether a group uses the TIFF tag numbers. The Photo, GPS, interoperability, MPF and
// maker-note groups number their tags independently, so the same number there can mean an
// unrelated field.
bool is_tiff_ifd_group(const std::string& group) {
    return group != "Photo" && group != "GPSInfo" && group != "Iop" && group != "MpfInfo" &&
           !Exiv2::ExifTags::isMakerGroup(group);
}

// Every field except Orientation and the structural fields whose offsets the writer makes.
Exiv2::ExifData fields_to_copy(const Exiv2::ExifData& in) {
    Exiv2::ExifData out;
    for (const auto& d : in) {
        const uint16_t tag = d.tag();
        const std::string group = d.groupName();
        if (is_tiff_ifd_group(group)) {
            switch (tag) {
                // Orientation (274), the offsets and sizes of strips, tiles and the thumbnail, and
                // the pointers to the Exif and GPS directories. Offsets from the source file would
                // point to the wrong place in the new block.
                case 274: case 273: case 279: case 324: case 325: case 513: case 514:
                case 34665: case 34853:
                    continue;
                default: break;
            }
        }
        // The pointer to the interoperability directory, which sits in the Photo group and so
        // escapes the list above.
        if (group == "Photo" && tag == 40965) continue;
        out.add(d);
    }
    return out;
}

}  // namespace

// A value outside 1..8 gives an empty text, not an error.
std::string_view orientation_description(uint32_t o) {
    switch (o) {
        case 1: return "Normal (no rotation)";
        case 2: return "Mirrored horizontally";
        case 3: return "Rotated 180°";
        case 4: return "Mirrored vertically";
        case 5: return "Mirrored horizontally, rotated 270° CW";
        case 6: return "Rotated 90° CW";
        case 7: return "Mirrored horizontally, rotated 90° CW";
        case 8: return "Rotated 270° CW (90° CCW)";
        default: return "";
    }
}

// Three outcomes: an error when the file is missing or cannot be read, an empty optional when it
// records no usable orientation, or a value from 1 to 8.
Result<std::optional<uint32_t>> read_exif_orientation(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A failure of the check itself, such as a folder that may not be searched, is reported as a
    // missing file too.
    if (ec || !fs::exists(st)) return Error(fmt::format("File does not exist: {}", display_path(path)));
    if (!fs::is_regular_file(st)) return Error(fmt::format("Path is not a file: {}", display_path(path)));
    std::vector<uint8_t> bytes;
    if (auto r = read_whole_file(path, bytes); !r.ok())
        return std::move(r).error().context(fmt::format("Failed to open file for EXIF reading: {}", display_path(path)));
    return detail::exif_orientation_in(bytes.data(), bytes.size(), path);
}

// Any failure counts as no block. A block without an Orientation field still counts as one, as
// long as it holds some field.
bool has_exif_block(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, bytes).ok()) return false;
    return read_exif(bytes.data(), bytes.size()).ok();
}

std::optional<uint32_t> detail::exif_orientation_in(const uint8_t* data, size_t size, const fs::path& path) {
    auto exif = read_exif(data, size);
    if (!exif.ok()) {
        TWK_EVENT(Debug, kTarget, "No EXIF data found in {}: {}", path.string(), exif.error().message());
        return std::nullopt;
    }
    const auto it = exif->findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    // The test against end() must come first, since the others dereference the iterator. Signed,
    // rational and text values are not accepted, and count() makes sure that element 0 exists.
    const bool usable = it != exif->end() && it->count() > 0 &&
                        (it->typeId() == Exiv2::unsignedByte || it->typeId() == Exiv2::unsignedShort ||
                         it->typeId() == Exiv2::unsignedLong);
    if (!usable) {
        TWK_EVENT(Debug, kTarget, "No orientation tag in EXIF data for {}", path.string());
        return std::nullopt;
    }
    const uint32_t value = static_cast<uint32_t>(it->toLong(0));
    // A stored 0 or 9 is warned about and then treated like a missing field.
    if (value >= 1 && value <= 8) {
        TWK_EVENT(Info, kTarget, "Found EXIF orientation {} ({}) in {}", value, orientation_description(value),
                  path.string());
        return value;
    }
    TWK_EVENT(Warn, kTarget, "Invalid EXIF orientation value {} in {}", value, path.string());
    TWK_EVENT(Debug, kTarget, "No orientation tag in EXIF data for {}", path.string());
    return std::nullopt;
}

namespace {

// Works from the numbers alone and touches no pixels. From 5 on the orientation includes a quarter
// turn, so the sides swap: 4000x3000 with orientation 6 is reported as 3000x4000.
void orientation_events(uint32_t o, uint32_t w, uint32_t h) {
    if (o < 2 || o > 8) {
        TWK_EVENT(Debug, kTarget, "No transformation needed (orientation: {})", orientation_description(1));
        return;
    }
    TWK_EVENT(Info, kTarget, "Applying EXIF transformation: {}", orientation_description(o));
    const bool swap = o >= 5;
    TWK_EVENT(Debug, kTarget, "Transformation complete: {}x{} -> {}x{}", w, h, swap ? h : w, swap ? w : h);
}

// Both a missing orientation and a recorded 1 return 1, but they are logged differently.
uint32_t plan_from(std::optional<uint32_t> o, uint32_t w, uint32_t h) {
    if (!o) {
        TWK_EVENT(Debug, kTarget, "No EXIF orientation found, using original image");
        return 1;
    }
    orientation_events(*o, w, h);
    return *o;
}

}  // namespace

// For an orientation the caller already knows; no file is read.
Image apply_orientation(const Image& image, uint32_t o) {
    orientation_events(o, img::width_of(image), img::height_of(image));
    return detail::orient_pixels(image, o);
}

uint32_t detail::plan_exif_orientation(const fs::path& input_path, uint32_t w, uint32_t h) {
    auto o = read_exif_orientation(input_path);
    // A file that cannot be read is only a warning here: the image stays as it is.
    if (!o.ok()) {
        TWK_EVENT(Warn, kTarget, "Failed to read EXIF orientation: {}, using original image", o.error().message());
        return 1;
    }
    return plan_from(*o, w, h);
}

uint32_t detail::plan_exif_orientation(const fs::path& input_path, const uint8_t* data, size_t size, uint32_t w,
                                       uint32_t h) {
    return plan_from(exif_orientation_in(data, size, input_path), w, h);
}

Image apply_exif_orientation(const fs::path& input_path, const Image& image) {
    // The sizes serve the events; the orientation comes from the file alone.
    const uint32_t o = detail::plan_exif_orientation(input_path, img::width_of(image), img::height_of(image));
    return detail::orient_pixels(image, o);
}

// Works on the finished output file. A source without EXIF data is a success that leaves the
// output untouched.
Status inject_exif_into_jpeg(const fs::path& input_path, const fs::path& output_path) {
    std::vector<uint8_t> in_bytes;
    if (auto r = read_whole_file(input_path, in_bytes); !r.ok())
        return std::move(r).error().context(
            fmt::format("Failed to open input file for EXIF reading: {}", display_path(input_path)));
    auto exif = read_exif(in_bytes);
    // The fields are already copied out, so the source's bytes are released before the output is
    // read and the two files are not held at once.
    in_bytes.clear();
    in_bytes.shrink_to_fit();
    if (!exif.ok()) {
        TWK_EVENT(Debug, kPipeline, "No EXIF data to copy from input: {}", exif.error().message());
        return {};
    }
    std::vector<uint8_t> out_bytes;
    if (auto r = read_whole_file(output_path, out_bytes); !r.ok())
        return std::move(r).error().context(
            fmt::format("Failed to read output file for EXIF injection: {}", display_path(output_path)));

    // A lambda so that each early return below gets the same context added in one place.
    auto inject = [&]() -> Status {
        Exiv2::Blob block;
        try {
            // The block is written big-endian whatever byte order the source used.
            Exiv2::ExifParser::encode(block, Exiv2::bigEndian, fields_to_copy(*exif));
        } catch (const std::exception& e) {
            return Error(e.what()).context("Failed to write EXIF data");
        }
        // Nothing but the orientation (or structure) was there: an empty segment would only
        // confuse readers, so the output stays as the encoder wrote it.
        if (block.empty()) {
            TWK_EVENT(Debug, kPipeline, "No EXIF data to copy from input: {}", "no fields besides the orientation");
            return {};
        }
        if (block.size() > kMaxTiffBlock)
            return Error(fmt::format("EXIF block of {} bytes does not fit in one JPEG segment (at most {})",
                                     block.size(), kMaxTiffBlock));
        // The first two bytes are about to be replaced, so they must really be the start marker.
        if (out_bytes.size() < 2 || out_bytes[0] != 0xFF || out_bytes[1] != 0xD8)
            return Error("Invalid JPEG format (missing SOI marker)");
        // The rewrite goes to a new file that replaces the output only once it is whole.
        auto tmp = TempFile::beside(output_path);
        if (!tmp.ok())
            return std::move(tmp).error().context(fmt::format("Failed to create output file: {}", display_path(output_path)));
        // The length field counts itself and the identifier but not the FF E1 marker, hence the
        // extra 2 in reserve(). A block of 1000 bytes gives 1008, stored as 0x03, 0xF0.
        const size_t seg = block.size() + 8;
        std::string bytes;
        bytes.reserve(out_bytes.size() + seg + 2);
        const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(seg >> 8), uint8_t(seg & 0xFF),
                                      'E', 'x', 'i', 'f', 0, 0};
        bytes.append(reinterpret_cast<const char*>(head), sizeof head);
        bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
        // Skips the old start marker, which `head` already wrote. The EXIF segment thus comes
        // first, and the rest of the encoder's output follows unchanged.
        bytes.append(reinterpret_cast<const char*>(out_bytes.data()) + 2, out_bytes.size() - 2);
        TRY(tmp->write_all(bytes));
        return tmp->commit(output_path);
    };
    if (auto st = inject(); !st.ok()) return std::move(st).error().context("Failed to inject EXIF into JPEG");
    return {};
}

// Has no return value on purpose of its callers' flow: the image is already written and stays
// usable without its metadata, so a failed copy is only logged.
void copy_exif_metadata(const fs::path& input_path, const fs::path& output_path, OutputFormat format) {
    if (format == OutputFormat::Tiff) return;  // the TIFF output carries no EXIF block
    if (format != OutputFormat::Jpeg) {
        TWK_EVENT(Debug, kPipeline, "Skipping EXIF copy for format {} (not supported)", output_format_name(format));
        return;
    }
    if (auto st = inject_exif_into_jpeg(input_path, output_path); !st.ok())
        TWK_EVENT(Warn, kPipeline, "Failed to copy EXIF data to {}: {}", output_path.string(), st.error().message());
}

}  // namespace tarnwick
