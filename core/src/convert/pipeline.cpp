/*
 * Converts one image into one or more output formats: it validates the request, opens the input,
 * plans and applies the resize and rotation, adds the watermark, then encodes and writes each
 * output. convert_image starts from a file and convert_decoded_image from pixels already in
 * memory; both meet in watermark_and_write. Icon requests from a file branch off early to the icon
 * generator. Failures travel as Result values with context added on the way up, and the two entry
 * points turn libvips exceptions and failed allocations into such errors. The cancel token is
 * tested between the steps, so a cancelled run ends with the error "Cancelled".
 */
#include "tarnwick/convert/pipeline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "convert/size_plan.hpp"
#include "image/exif_detail.hpp"
#include "image/vips_detail.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using img::Image;

namespace {

constexpr const char* kTarget = "tarnwick_core::pipeline";


// The outer message for any input that cannot be used. decode_failure wraps its own message inside
// this one, so a decode error reads from the general to the specific.
Error load_failure(const fs::path& input, Error cause) {
    return std::move(cause).context(fmt::format("Failed to load image: {}", display_path(input)));
}

Error decode_failure(const fs::path& input, Error cause) {
    return load_failure(input, std::move(cause).context(fmt::format("Could not decode image at: {}", display_path(input))));
}

Result<std::vector<uint8_t>> encode(const Image& image, OutputFormat f, uint8_t quality, const CancelToken* cancel) {
    return img::encode_as(image, f, {quality, false, cancel});
}

// Writes to a temporary file beside the target, so an existing file at path keeps its content
// until the commit. The image is needed only for its size in the WebP error message.
Status write_output(const fs::path& path, const std::vector<uint8_t>& bytes, OutputFormat f, const Image& image) {
    auto tmp = TempFile::beside(path);
    if (!tmp.ok()) return std::move(tmp).error().context(fmt::format("Could not create output file: {}", display_path(path)));
    Status st = tmp->write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Atomic for every reader and against a failing process; not flushed to the disk
    // (fsync), which converted images do not need and which costs each file milliseconds.
    if (st.ok()) st = tmp->commit(path, Durability::AtomicOnly);
    if (!st.ok() && f == OutputFormat::WebP)
        return std::move(st).error().context(
            fmt::format("Failed to write WebP data for {}x{}", img::width_of(image), img::height_of(image)));
    return st;
}

// Tests every path the request will write and returns the first refusal. It has to run before
// anything is written, since a replaced input could not be read again.
Status check_outputs(const ConversionConfig& c) {
    for (const fs::path& out : planned_output_paths(c)) TRY(check_output_is_not_input(c.input_path, out, c.output_path));
    return {};
}

// Does its own checks, because convert comes here before the general validation: target formats,
// quality and the size limits play no part for icons.
Result<ConversionResult> icon_mode(const ConversionConfig& c, const CancelToken* cancel) {
    TWK_EVENT(Info, kTarget, "Icon generation mode enabled - generating icons at sizes: [{}]",
              fmt::join(c.icon_sizes, ", "));
    if (c.icon_sizes.empty()) return Error("Icon generation enabled but no sizes specified");
    TRY(check_outputs(c));
    auto icons = generate_icons(c.input_path, c.output_path, c.icon_sizes, c.icon_transparency, cancel);
    if (!icons.ok() && is_cancelled(cancel)) return Error("Cancelled");
    if (!icons.ok()) return std::move(icons).error().context("Icon generation failed");
    // The size only: the header is enough, the pixels were decoded for the icons already.
    std::error_code ec;
    if (!fs::exists(c.input_path, ec))
        return load_failure(c.input_path, Error(fmt::format("File not found: {}", display_path(c.input_path))));
    auto header = img::read_header(c.input_path);
    if (!header.ok()) return decode_failure(c.input_path, std::move(header).error());
    TWK_EVENT(Info, kTarget, "Icon generation completed: {} icons created", icons->size());
    ConversionResult r;
    r.input_path = c.input_path;
    r.output_paths = std::move(icons).value();
    // Both are the size of the input as its header states it; the icon sizes show only in the file
    // names.
    r.original_dimensions = r.final_dimensions = {header->width, header->height};
    return r;
}

// The input, opened lazily: only the header is read here; pixels flow once, through the
// resize, when the image is finished. A gray or colour JPEG is not handed to libvips at all
// until a resize needs it (`image` stays empty): unresized, libjpeg decodes it straight
// into memory, and a small photo does not pay for starting libvips' operations.
struct Source {
    img::Source file;
    // Empty for a plain JPEG, in which case resize_and_orient opens the image itself if a resize
    // needs it.
    Image image;
    // The size as stored in the file, before any EXIF rotation.
    uint32_t width = 0, height = 0;
    uint64_t bytes_per_pixel = 0;
};

// Fills in size and bytes per pixel by one of two routes, so that the later planning need not know
// which one was taken. A missing file gets its own message instead of a decode error.
Result<Source> open_source(const ConversionConfig& c) {
    std::error_code ec;
    if (!fs::exists(c.input_path, ec))
        return load_failure(c.input_path, Error(fmt::format("File not found: {}", display_path(c.input_path))));
    auto file = img::Source::open(c.input_path);
    if (!file.ok()) return decode_failure(c.input_path, std::move(file).error());
    Source s{std::move(file).value(), Image()};
    if (const auto header = img::plain_jpeg_header(s.file)) {
        s.width = header->width;
        s.height = header->height;
        s.bytes_per_pixel = header->bands;  // one byte per sample
    } else {
        auto opened = img::open_image(s.file);
        if (!opened.ok()) return decode_failure(c.input_path, std::move(opened).error());
        s.image = std::move(opened).value();
        s.width = img::width_of(s.image);
        s.height = img::height_of(s.image);
        s.bytes_per_pixel = img::bytes_per_pixel(s.image);
    }
    // Guards the size planning, which gets these values next, against an empty image.
    if (s.width == 0 || s.height == 0)
        return load_failure(c.input_path, Error(fmt::format("Invalid image dimensions: {}x{}", s.width, s.height)));
    // An estimate at four bytes per pixel, whatever the real layout: 4000x3000 gives 48 MB. The
    // cast makes the product 64-bit, as large images would overflow 32 bits.
    TWK_EVENT(Debug, kTarget, "Loaded image: {}x{} ({} MB)", s.width, s.height, uint64_t(s.width) * s.height * 4 / 1000000);
    return s;
}

// Resize in the stored orientation (reopening at a reduced size where the decoder can),
// evaluate once, then turn the (smaller) result upright.
Result<Image> resize_and_orient(const ConversionConfig& c, const img::Source& file, Image image,
                                const detail::SizePlan& plan, const CancelToken* cancel) {
    if (plan.resizes()) {
        // Opens the file again when the decoder is to deliver a reduced image, or when a plain
        // JPEG was never opened. Otherwise the image opened for its header is used as it is.
        if (plan.shrink > 1 || !image.get_image()) {
            auto reopened = img::open_image(file, img::DecodeOptions{plan.shrink});
            if (!reopened.ok()) return decode_failure(c.input_path, std::move(reopened).error());
            image = std::move(reopened).value();
        }
        // Brings the image, reduced by the decoder or not, to the planned size. That size refers
        // to the stored orientation, since the turn comes last.
        image = img::resize_exact(image, plan.resize_w, plan.resize_h, img::Filter::Lanczos3);
    }
    // Unresized, the whole file is decoded once into memory (a still WebP straight into the
    // final buffer); resized, the pixels flow through the resize and only its result is kept.
    auto pixels = plan.resizes() ? img::materialize(image, cancel) : img::decode_whole(file, {1, cancel});
    // A stopped decode is no fault of the file.
    if (!pixels.ok() && is_cancelled(cancel)) return Error("Cancelled");
    if (!pixels.ok()) return decode_failure(c.input_path, std::move(pixels).error());
    // Asked once the pixels have been read; a failure discards them before any output is written.
    if (auto intact = file.check_intact(); !intact.ok()) return decode_failure(c.input_path, std::move(intact).error());
    Image upright = detail::orient_pixels(*pixels, plan.orientation, cancel);
    // orient_pixels returns an image and not a Result, so a cancel during the turn can only be
    // noticed here.
    if (is_cancelled(cancel)) return Error("Cancelled");
    return upright;
}

// Per-format images first (their decisions and events in request order), then the encodes
// side by side, then the files in request order with the cancel checks between.
Status encode_and_write(const ConversionConfig& c, const Image& image, const CancelToken* cancel,
                        const ProgressSink& progress, ConversionResult& result) {
    // Keeps the prepared image along with its bytes, because write_output still needs its size for
    // an error message.
    struct Output {
        OutputFormat format;
        Image prepared;
        Result<std::vector<uint8_t>> bytes = Error("not encoded");
    };
    std::vector<Output> outputs;
    outputs.reserve(c.target_formats.size());
    for (const OutputFormat f : c.target_formats) {
        // Each format starts from the same image and gets its own copy of the transparency
        // decision, so flattening for one format does not affect another that keeps its alpha.
        Image prepared = apply_transparency(image, c.transparency_mode, f);
        if (f == OutputFormat::Ico && (img::width_of(prepared) > 256 || img::height_of(prepared) > 256)) {
            TWK_EVENT(Warn, kTarget, "ICO format requires dimensions <= 256x256. Image will be resized.");
            // Only the ICO output is shrunk; the other formats keep the full size.
            prepared = img::resize_fit(prepared, 256, 256);
        }
        outputs.push_back({f, std::move(prepared)});
    }
    if (is_cancelled(cancel)) return Error("Cancelled");
    // Errors are stored in the output and not thrown, so one failed encode does not stop the
    // others, and the write loop reports the first failure in request order. Each call touches
    // only outputs[i], and the vector no longer grows, so no lock is needed.
    auto encode_one = [&](size_t i) {
        Output& o = outputs[i];
        try {
            o.bytes = encode(o.prepared, o.format, c.quality, cancel);
        } catch (const vips::VError& e) {
            o.bytes = Error(e.what());
        } catch (const std::bad_alloc&) {
            o.bytes = Error("Out of memory");
        }
    };
    // One output is encoded on this thread: starting the task pool (its allocator and thread
    // manager libraries) for a single task costs a one-shot conversion more than it gives.
    if (outputs.size() == 1)
        encode_one(0);
    else
        tbb::parallel_for(size_t(0), outputs.size(), encode_one);

    // Nothing is written before all encodes are done. A cancel or a failure in this loop leaves
    // the files already written in place, and the caller gets the error instead of their paths.
    for (Output& o : outputs) {
        const OutputFormat f = o.format;
        if (is_cancelled(cancel)) return Error("Cancelled");
        const fs::path out = output_path_for(c.output_path, f);
        const std::string save_context = fmt::format("Failed to save image to {}: {}", output_format_name(f), display_path(out));
        if (!o.bytes.ok()) return std::move(o.bytes).error().context(save_context);
        if (auto st = write_output(out, *o.bytes, f, o.prepared); !st.ok()) return std::move(st).error().context(save_context);
        o.bytes = Error("written");  // release the encoded bytes
        if (c.preserve_exif) {
            // Works on the finished file, so it has to follow write_output.
            copy_exif_metadata(c.input_path, out, f);
            TWK_EVENT(Debug, kTarget, "EXIF metadata preserved for {}", output_format_name(f));
        } else {
            TWK_EVENT(Debug, kTarget, "EXIF stripping completed for {} (handled by encoder)", output_format_name(f));
        }
        result.output_paths.push_back(out);
        // Counts finished files: three formats report 1 of 3, 2 of 3 and 3 of 3.
        progress.report(result.output_paths.size(), outputs.size());
        TWK_EVENT(Info, kTarget, "Saved {} format", output_format_name(f));
    }
    return {};
}

// The steps every conversion ends with, once its pixels are upright and sized: the
// watermark, then each output encoded and written.
Result<ConversionResult> watermark_and_write(const ConversionConfig& c, Image& image,
                                             std::pair<uint32_t, uint32_t> original, const CancelToken* cancel,
                                             const ProgressSink& progress) {
    if (c.watermark) {
        // Applied to the shared image before the formats part ways, so the work is done once and
        // every output shows it.
        if (auto st = apply_watermark(image, *c.watermark); !st.ok())
            return std::move(st).error().context("Watermark application failed");
        TWK_EVENT(Info, kTarget, "Watermark applied successfully");
    }
    if (is_cancelled(cancel)) return Error("Cancelled");

    ConversionResult result;
    result.input_path = c.input_path;
    result.original_dimensions = original;
    // Taken after the resize and the turn, so this is the upright size.
    result.final_dimensions = {img::width_of(image), img::height_of(image)};
    TRY(encode_and_write(c, image, cancel, progress, result));
    return result;
}


// The order matters: cheap checks of the request come first, then the header, then the size plan,
// and only then are the pixels read. By the time a file is written, every earlier step has
// succeeded.
Result<ConversionResult> convert(const ConversionConfig& c, const CancelToken* cancel, const ProgressSink& progress) {
    const Error cancelled_error("Cancelled");
    if (is_cancelled(cancel)) return cancelled_error;
    TWK_EVENT(Debug, kTarget, "Starting conversion: {} -> {}", c.input_path.string(), c.output_path.string());
    if (c.icon_mode) {
        auto icons = icon_mode(c, cancel);
        // The icon run counts as a single unit of progress however many sizes were made.
        if (icons.ok()) progress.report(1, 1);
        return icons;
    }

    if (auto st = validate_conversion_config(c); !st.ok())
        return std::move(st).error().context("Configuration validation failed");
    // Comes after the validation, which has already established that there are target formats and
    // that the input exists.
    TRY(check_outputs(c));

    TRY_ASSIGN(Source source, open_source(c));
    if (is_cancelled(cancel)) return cancelled_error;

    // 1 is the EXIF value for an upright image, so without auto_rotate the pixels stay as stored.
    uint32_t orientation = 1;
    if (c.auto_rotate) {
        // Reads the orientation from the file's bytes if they are already in memory, otherwise
        // from the path. The stored size is passed along in both cases.
        orientation = source.file.data()
                          ? detail::plan_exif_orientation(c.input_path, source.file.data(), source.file.size(),
                                                          source.width, source.height)
                          : detail::plan_exif_orientation(c.input_path, source.width, source.height);
        TWK_EVENT(Info, kTarget, "Applied EXIF orientation transformation");
    }
    if (is_cancelled(cancel)) return cancelled_error;

    // The plan gets the stored size together with the orientation, so that limits meant for the
    // upright image can be carried over to the stored one.
    TRY_ASSIGN(const detail::SizePlan plan,
               detail::plan_size(c, source.width, source.height, orientation, source.bytes_per_pixel));
    detail::log_size_plan(plan);

    // The image is moved out of source, but source.file is passed by reference because the file
    // may be opened again at a reduced size.
    TRY_ASSIGN(Image image, resize_and_orient(c, source.file, std::move(source.image), plan, cancel));
    if (is_cancelled(cancel)) return cancelled_error;

    // The original size is reported as stored: an unresized 4000x3000 photo with orientation 6
    // gives 4000x3000 as original and 3000x4000 as final.
    TRY_ASSIGN(ConversionResult result,
               watermark_and_write(c, image, {source.width, source.height}, cancel, progress));
    TWK_EVENT(Debug, kTarget, "Conversion completed: {}x{} -> {}x{}, {} output files generated", source.width,
              source.height, result.final_dimensions.first, result.final_dimensions.second, result.output_paths.size());
    return result;
}

// Pixels that stand alone: a layout every encoder stores (float samples become 16-bit) and
// none of the metadata the steps before carried along, so that the outputs depend on the
// pixels alone, as they do for a file decoded afresh.
Result<Image> standalone_pixels(const Image& image, const CancelToken* cancel) {
    const Image stored = img::detail::png_storable(img::normalize(image));
    // A TIFF output states a density. Pixels made by the steps have none of their own: they
    // get the one an image file without a density is read with (2834 pixels per metre, about
    // 72 dpi).
    return img::fresh_copy(stored, 2.834, 2.834, cancel);
}

// The counterpart of convert for pixels processed in memory. It opens no input and reads no
// orientation, yet input_path must still name an existing file: the validation demands it, and the
// EXIF data is copied from there.
Result<ConversionResult> convert_decoded(const ConversionConfig& c, Image upright, const CancelToken* cancel,
                                         const ProgressSink& progress) {
    const Error cancelled_error("Cancelled");
    if (is_cancelled(cancel)) return cancelled_error;
    TWK_EVENT(Debug, kTarget, "Starting conversion of processed pixels: {} -> {}", c.input_path.string(),
              c.output_path.string());
    if (auto st = validate_conversion_config(c); !st.ok())
        return std::move(st).error().context("Configuration validation failed");
    TRY(check_outputs(c));

    TRY_ASSIGN(Image image, standalone_pixels(upright, cancel));
    // Releases the passed image as soon as the independent copy exists, so that this function does
    // not hold both during the resize and the encodes.
    upright = Image();
    const uint32_t width = img::width_of(image), height = img::height_of(image);
    // Orientation 1, because the pixels are already upright and must not be turned a second time.
    TRY_ASSIGN(const detail::SizePlan plan, detail::plan_size(c, width, height, 1, img::bytes_per_pixel(image)));
    detail::log_size_plan(plan);
    if (plan.resizes()) {
        // materialize evaluates the resize now, so its failure or cancel is caught here and not
        // inside an encoder.
        auto resized =
            img::materialize(img::resize_exact(image, plan.resize_w, plan.resize_h, img::Filter::Lanczos3), cancel);
        if (!resized.ok() && is_cancelled(cancel)) return cancelled_error;
        if (!resized.ok()) return std::move(resized).error().context("Resize operation failed");
        image = std::move(resized).value();
    }
    if (is_cancelled(cancel)) return cancelled_error;

    // The original size here is that of the processed pixels, which may differ from the size of
    // the input file.
    return watermark_and_write(c, image, {width, height}, cancel, progress);
}

}  // namespace

void tarnwick_describe(rec::Fields<ConversionResult>& f) {
    using R = ConversionResult;
    f.name("ConversionResult")
        .required("input_path", &R::input_path)
        .required("output_paths", &R::output_paths)
        .required("original_dimensions", &R::original_dimensions)
        .required("final_dimensions", &R::final_dimensions)
        .required("success", &R::success);
}

// Replaces whatever follows the last dot of the file name, so "photo.v2" loses its ".v2". Without
// an extension, one is added.
fs::path output_path_for(const fs::path& output_path, OutputFormat format) {
    fs::path p = output_path;
    p.replace_extension(std::string(output_format_extension(format)));
    return p;
}

// Builds the names with the same functions as the code that writes the files, so the check against
// the input covers the real targets. Any change to the naming has to go through those functions.
std::vector<fs::path> planned_output_paths(const ConversionConfig& c) {
    std::vector<fs::path> paths;
    if (c.icon_mode) {
        for (const uint32_t s : c.icon_sizes) paths.push_back(icon_output_path(c.output_path, s));
    } else {
        for (const OutputFormat f : c.target_formats) paths.push_back(output_path_for(c.output_path, f));
    }
    return paths;
}

// Catches an input that would be replaced by surprise. With input photo.png, named output
// photo.webp and PNG among the formats, the PNG output is photo.png, the input itself, and is
// refused. Naming photo.png as the output allows it.
Status check_output_is_not_input(const fs::path& input, const fs::path& written, const fs::path& named) {
    if (written == named) return {};  // replacing the input was asked for by its own name
    std::error_code ec;
    // Compares the files on disk and not the spelling, so links are seen through. An output that
    // does not exist yet sets ec and cannot be the input.
    if (!fs::equivalent(input, written, ec) || ec) return {};
    return Error(fmt::format(
        "The output {} is the input file {}; refusing to replace the input under another name "
        "(give the output path exactly as written to replace it)",
        quote_path(written), quote_path(input)));
}

// Zero or a negative number selects the default. libvips has to be started before its concurrency
// is set.
void set_image_concurrency(int threads) {
    img::ensure_vips();
    vips_concurrency_set(threads > 0 ? threads : img::default_worker_threads());
}

// Checks the request without changing it or reading the image. A format that cannot be written,
// watermarked or resized as asked is an error, while lost transparency, quality or EXIF data only
// logs a warning and the conversion goes on. The first error found is returned.
Status validate_conversion_config(const ConversionConfig& c) {
    if (c.target_formats.empty()) return Error("At least one output format must be specified");
    std::error_code ec;
    const auto in_status = fs::status(c.input_path, ec);
    if (ec || !fs::exists(in_status))
        return Error(fmt::format("Input path does not exist: {}", display_path(c.input_path)));
    if (!fs::is_regular_file(in_status)) return Error(fmt::format("Input path is not a file: {}", display_path(c.input_path)));
    const fs::path& out = c.output_path;
    // A bare root such as "/" names no file whose extension could be replaced.
    if (out.empty() || (out.has_root_path() && out.relative_path().empty()))
        return Error(fmt::format("Invalid output path: {}", display_path(out)));
    const fs::path parent = out.parent_path();
    // A bare file name has no parent and refers to the current directory, so there is nothing to
    // check.
    if (!parent.empty()) {
        std::error_code pec;
        const auto ps = fs::status(parent, pec);
        if (pec || !fs::exists(ps)) return Error(fmt::format("Output directory does not exist: {}", display_path(parent)));
    }
    if (c.quality > 100) return Error(fmt::format("Quality must be 0-100, got: {}", c.quality));
    if (c.max_width && *c.max_width == 0) return Error("max_width must be > 0");
    if (c.max_height && *c.max_height == 0) return Error("max_height must be > 0");
    if (c.target_width && *c.target_width == 0) return Error("target_width must be > 0");
    if (c.target_height && *c.target_height == 0) return Error("target_height must be > 0");

    for (const OutputFormat f : c.target_formats) {
        const auto name = output_format_name(f);
        const auto key = capability_key(f);
        // Two lookups lead to the capabilities: from format to key, then from key to table entry.
        // Each can fail, with its own message.
        if (!key) return Error(fmt::format("Unsupported target format: {}", name));
        const FormatCapabilities* caps = find_format_capabilities(*key);
        if (!caps) return Error(fmt::format("No capabilities found for format: {}", name));
        if (auto m = capability_error(*caps, FormatOperation::Write))
            return Error(fmt::format("Cannot write to target format {}: {}", name, *m));
        if (c.transparency_mode.kind == TransparencyMode::Kind::Preserve) {
            if (auto m = capability_error(*caps, FormatOperation::Transparency)) {
                TWK_EVENT(Warn, kTarget, "Format {} validation: {}", name, *m);
                TWK_EVENT(Info, kTarget, "Transparency will be automatically flattened to white background for {}", name);
            }
        }
        // The default quality is taken as not asked for, so it raises no warning with formats that
        // have no quality setting.
        if (c.quality != kDefaultQuality) {
            if (auto m = capability_error(*caps, FormatOperation::Quality)) {
                TWK_EVENT(Warn, kTarget, "Format {} validation: {}", name, *m);
                TWK_EVENT(Info, kTarget, "Quality setting will be ignored for {}", name);
            }
        }
        if (c.watermark) {
            if (auto m = capability_error(*caps, FormatOperation::Watermark))
                return Error(fmt::format("Cannot apply watermark to {}: {}", name, *m));
        }
        // Runs only if some size was requested; the size of the input itself is not compared with
        // the format's limit here.
        if (c.max_width || c.max_height || c.target_width || c.target_height) {
            if (auto m = capability_error(*caps, FormatOperation::Resize))
                return Error(fmt::format("Cannot resize {}: {}", name, *m));
            // The limits are inclusive: with a limit of 256, a width of 256 passes and 257 is
            // refused. A format without stated limits skips the comparison.
            if (caps->max_dimensions) {
                const auto [mw, mh] = *caps->max_dimensions;
                if (c.max_width && *c.max_width > mw)
                    return Error(fmt::format("Max width {} exceeds format limit of {} for {}", *c.max_width, mw, name));
                if (c.max_height && *c.max_height > mh)
                    return Error(fmt::format("Max height {} exceeds format limit of {} for {}", *c.max_height, mh, name));
                if (c.target_width && *c.target_width > mw)
                    return Error(fmt::format("Target width {} exceeds format limit of {} for {}", *c.target_width, mw, name));
                if (c.target_height && *c.target_height > mh)
                    return Error(fmt::format("Target height {} exceeds format limit of {} for {}", *c.target_height, mh, name));
            }
        }
        if (c.preserve_exif) {
            if (auto m = capability_error(*caps, FormatOperation::Exif)) {
                TWK_EVENT(Warn, kTarget, "Format {} validation: {}", name, *m);
                TWK_EVENT(Info, kTarget, "EXIF metadata will not be preserved for {}", name);
            }
        }
    }
    return {};
}

// Separate from the conversion path: it returns the decoded image itself and plans no size,
// rotation or output. A missing file, a failed decode and an empty image each get their own
// message.
Result<Image> load_image(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return Error(fmt::format("File not found: {}", display_path(path)));
    auto decoded = img::decode_file(path);
    if (!decoded.ok())
        return std::move(decoded).error().context(fmt::format("Could not decode image at: {}", display_path(path)));
    if (decoded->width() == 0 || decoded->height() == 0)
        return Error(fmt::format("Invalid image dimensions: {}x{}", decoded->width(), decoded->height()));
    return decoded;
}

// The boundary where exceptions end: libvips errors and failed allocations from any step become an
// Error, while exceptions of other types pass through. Failures already returned as a Result keep
// their own context.
Result<ConversionResult> convert_image(const ConversionConfig& config, const CancelToken* cancel,
                                       const ProgressSink& progress) {
    try {
        return convert(config, cancel, progress);
    } catch (const vips::VError& e) {
        return Error(e.what()).context("Image operation failed");
    } catch (const std::bad_alloc&) {
        return Error("Out of memory").context("Image operation failed");
    }
}

// Takes the image by value and moves it on, so a caller that moves it in lets the pixels be
// released early. Exceptions are handled as in convert_image.
Result<ConversionResult> convert_decoded_image(const ConversionConfig& config, img::Image upright,
                                               const CancelToken* cancel, const ProgressSink& progress) {
    try {
        return convert_decoded(config, std::move(upright), cancel, progress);
    } catch (const vips::VError& e) {
        return Error(e.what()).context("Image operation failed");
    } catch (const std::bad_alloc&) {
        return Error("Out of memory").context("Image operation failed");
    }
}

Result<ConversionResult> convert_image_no_cancel(const ConversionConfig& config) {
    return convert_image(config, nullptr);
}

}  // namespace tarnwick
