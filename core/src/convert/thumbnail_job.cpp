/*
 * Turns one thumbnail request into a saved image file. make_thumbnail_file drives the work: it
 * settles size and options from the request and the settings, decodes the input, optionally
 * upscales and watermarks it, renders the thumbnail and saves it. The parsers turn option text
 * into typed values and their errors name the bad input. The run argument carries the cancel
 * token, the AI callbacks and the event target through the steps. A step that fails ends the job
 * with its error, and the output file is written last.
 */
#include "tarnwick/convert/thumbnail_job.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick/base/text.hpp"
#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/files.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// Takes both letter cases, so 'c' and 'C' both give 12; other characters give no value.
std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Two bytes read as an unsigned hexadecimal number: two digits, or "+" and one digit.
std::optional<std::uint8_t> hex_pair(std::string_view pair) {
    // Both bytes are read without a length check, so the caller must pass at least two;
    // parse_fill_color does so by requiring six characters first. "+f" gives 15, while "f+" fails
    // because '+' is not a digit.
    if (pair[0] == '+') {
        auto d = hex_digit(pair[1]);
        if (!d) return std::nullopt;
        return static_cast<std::uint8_t>(*d);
    }
    auto hi = hex_digit(pair[0]);
    auto lo = hex_digit(pair[1]);
    if (!hi || !lo) return std::nullopt;
    // The largest pair, "ff", gives 15 * 16 + 15 = 255, so the cast cannot lose bits.
    return static_cast<std::uint8_t>(*hi * 16 + *lo);
}

// An empty list becomes no value, which makes smart_crop_detect skip its filter. Otherwise the
// names become one text that parse_focus_classes splits again, so {"cat", "dog"} travels as
// "cat,dog" and a name holding a comma would come back as two.
std::optional<std::string> joined_focus(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) joined += ",";
        joined += names[i];
    }
    return joined;
}

Result<img::Image> upscale_step(img::Image image, std::uint8_t factor, const ThumbnailRun& run) {
    // The factor is checked before the callback, so a wrong factor is reported as such even when
    // no upscaler is set.
    if (factor != 2 && factor != 4) return Error("AI upscale factor must be 2 or 4");
    TWK_EVENT(Info, run.event_target, "AI upscaling by {}x...", factor);
    if (!run.ai.upscale) return Error("AI upscaling is not available");
    // The image is not moved into the callback, because the event below still reads its old size.
    TRY_ASSIGN(img::Image upscaled, run.ai.upscale(image, factor, run.cancel));
    TWK_EVENT(Info, run.event_target, "Upscaled from {}x{} to {}x{}", image.width(), image.height(),
              upscaled.width(), upscaled.height());
    return upscaled;
}

// Dereferences request.watermark, so the caller must have tested that it is set. The image is
// taken by value, changed in place and handed back.
Result<img::Image> watermark_step(img::Image image, const ThumbnailRequest& request) {
    // The position is parsed first, so a misspelt one fails before the watermark file is opened.
    // Opacity and scale are passed on as given, since apply_watermark checks their ranges.
    TRY_ASSIGN(WatermarkAnchor anchor, parse_thumbnail_anchor(request.wm_position));
    WatermarkConfig config;
    config.image_path = request.watermark->string();
    config.position = anchor;
    config.opacity = request.wm_opacity;
    config.scale_percent = request.wm_scale;
    Status applied = apply_watermark(image, config);
    if (!applied.ok()) return std::move(applied).error().context("Failed to apply watermark");
    return image;
}

}  // namespace

// Case is ignored, and "pad" is a second name for Fill that the enumerator names do not supply.
// The error quotes the text as the user typed it, not the lowered copy.
Result<CropMode> parse_crop_mode(std::string_view text) {
    const std::string lower = to_lower_unicode(text);
    if (lower == "pad") return CropMode::Fill;
    for (CropMode mode : enum_values<CropMode>())
        if (lower == to_lower_unicode(enum_name(mode))) return mode;
    return Error(fmt::format("Invalid crop mode: '{}'. Use: {}", text,
                             to_lower_unicode(join_enum_names<CropMode>(", ", ", or "))));
}

// Leading '#' characters are all dropped, so "ff8000", "#ff8000" and "##ff8000" each give red 255,
// green 128 and blue 0.
Result<Rgb8> parse_fill_color(std::string_view text) {
    std::string_view hex = text;
    while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    // The length is counted in bytes. Exactly six makes each two-byte slice in the loop complete,
    // which hex_pair relies on.
    if (hex.size() != 6) return Error(fmt::format("Fill color must be 6-digit hex (RRGGBB): {}", hex));
    const char* names[3] = {"red", "green", "blue"};
    std::uint8_t values[3];
    for (int i = 0; i < 3; ++i) {
        // Slices start at 0, 2 and 4, in step with the names array, so an error names the right
        // component.
        auto v = hex_pair(hex.substr(static_cast<size_t>(i) * 2, 2));
        if (!v)
            return Error("invalid digit found in string")
                .context(fmt::format("Invalid {} component in fill color", names[i]));
        values[i] = *v;
    }
    return Rgb8{values[0], values[1], values[2]};
}

// The lowered text is compared with each name as it stands and with its hyphens removed, so a name
// like "top-left" could also be typed "TopLeft". An enumerator name containing capitals would not
// match, because only the input is lowered.
Result<WatermarkAnchor> parse_thumbnail_anchor(std::string_view text) {
    const std::string lower = to_lower_unicode(text);
    for (WatermarkAnchor anchor : enum_values<WatermarkAnchor>()) {
        const std::string_view name = enum_name(anchor);
        std::string unhyphenated(name);
        std::erase(unhyphenated, '-');
        if (lower == name || lower == unhyphenated) return anchor;
    }
    // The corners first, the centre last, as users read the choices.
    std::string corners;
    // Each entry brings its own trailing comma and space, which is why the message below has no
    // space before "or".
    for (WatermarkAnchor anchor : enum_values<WatermarkAnchor>())
        if (anchor != WatermarkAnchor::Center) corners += fmt::format("{}, ", enum_name(anchor));
    return Error(fmt::format("Invalid watermark position: '{}'. Use: {}or {}", text, corners,
                             enum_name(WatermarkAnchor::Center)));
}

// Splits at commas, then trims and lowers each piece, so "Cat, traffic light" gives "cat" and
// "traffic light". Empty pieces are kept, so the result holds at least one entry.
std::vector<std::string> parse_focus_classes(std::string_view text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        names.push_back(to_lower_unicode(trim_unicode(piece)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

// A class matches when it contains one of the names, so "cat" also accepts "Cattle". Only
// class_name is lowered here; the names must already be lower case, as parse_focus_classes leaves
// them. With an empty list nothing matches, and an empty name is found in every class.
bool class_matches_focus(std::string_view class_name, const std::vector<std::string>& names) {
    const std::string lower = to_lower_unicode(class_name);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return lower.find(name) != std::string::npos; });
}

// The detections that stay keep their order.
std::vector<Detection> retain_focus_matches(std::vector<Detection> detections, const std::vector<std::string>& names) {
    std::erase_if(detections, [&](const Detection& d) { return !class_matches_focus(d.class_name, names); });
    return detections;
}

std::string focus_list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_string(names[i]);
    }
    return out + "]";
}

// The one place where a request's unset options meet the settings.
ThumbnailOptions settle_thumbnail_options(const ThumbnailRequest& request, const TarnwickSettings& settings) {
    const ThumbnailSettings& thumb = settings.thumbnail;
    // Format and quality fall back to the general output settings, the rest to the thumbnail ones.
    // A focus_on that is set in the request replaces the configured list entirely; the two are not
    // merged.
    return ThumbnailOptions{
        .crop = request.crop.value_or(thumb.crop_mode),
        .format = request.format.value_or(settings.output.format),
        .quality = request.quality.value_or(settings.output.quality),
        .detect_objects = request.detect_objects.value_or(thumb.detect_objects),
        .focus_on = request.focus_on ? request.focus_on : joined_focus(thumb.focus_on),
        .confidence = request.confidence.value_or(thumb.confidence),
        .require_focus = request.require_focus.value_or(thumb.require_focus),
    };
}

// Width and height count only as a pair and win over a preset, which wins over the configured
// square size. With only a width given, the request falls through to the preset or the default.
Result<ThumbnailBox> settle_thumbnail_box(const ThumbnailRequest& request, const TarnwickSettings& settings) {
    if (request.width && request.height) {
        // Zero is refused here so that rendering does not get an empty box from the request.
        if (*request.width == 0 || *request.height == 0) return Error("Width and height must be greater than 0");
        return ThumbnailBox{*request.width, *request.height};
    }
    if (request.size) {
        if (std::find(std::begin(kThumbnailSizePresets), std::end(kThumbnailSizePresets), *request.size) ==
            std::end(kThumbnailSizePresets))
            return Error(fmt::format(
                "Invalid size preset: {}. Use 32, 64, 128, 256, 512, or 1024, or specify custom --width and "
                "--height",
                *request.size));
        return ThumbnailBox{*request.size, *request.size};
    }
    return ThumbnailBox{settings.thumbnail.size, settings.thumbnail.size};
}

// Finds the objects that steer a smart crop. An empty result is a normal outcome, not an error;
// failure is kept for a missing detector, a failed detection, or a required focus that nothing
// matched.
Result<std::vector<Detection>> smart_crop_detect(const img::Image& image, const std::optional<std::string>& focus,
                                                 float confidence, bool require_focus, const ThumbnailRun& run) {
    const std::string& target = run.event_target;
    TWK_EVENT(Info, target, "Running YOLO object detection...");
    if (!run.ai.detect_objects) return Error("Object detection is not available");
    TRY_ASSIGN(std::vector<Detection> detections, run.ai.detect_objects(image, confidence, run.cancel));
    TWK_EVENT(Info, target, "Detected {} objects", detections.size());

    // The detector already received the threshold, but the limit is enforced here whatever it
    // returned. The negated comparison also drops a NaN confidence, which a plain "less than" test
    // would keep.
    std::erase_if(detections, [&](const Detection& d) { return !(d.confidence >= confidence); });

    // require_focus acts only inside this branch; without a focus list it changes nothing, even
    // when no object was found.
    if (focus) {
        const std::vector<std::string> names = parse_focus_classes(*focus);
        detections = retain_focus_matches(std::move(detections), names);
        TWK_EVENT(Info, target, "Filtered to {} objects matching {}", detections.size(), focus_list_text(names));
        if (detections.empty()) {
            if (require_focus)
                return Error(fmt::format(
                    "No objects matching {} detected and --require-focus is enabled. Skipping thumbnail "
                    "generation.",
                    focus_list_text(names)));
            // The notice callback is optional, and the job goes on with an empty list after it.
            if (run.notice)
                run.notice(fmt::format("⚠ No objects matching {} detected, using center crop", focus_list_text(names)));
        }
    }
    for (size_t i = 0; i < detections.size(); ++i)
        TWK_EVENT(Debug, target, "Object {}: {} ({:.1f}%)", i + 1, detections[i].class_name,
                  detections[i].confidence * 100.0f);
    return detections;
}

Status save_thumbnail_image(const fs::path& output, const img::Image& image, std::string_view format,
                            std::uint8_t quality, const CancelToken* cancel) {
    // A bare file name such as "out.png" has no parent, and there is no directory to create for
    // it. Directories that already exist are not an error for create_directories.
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        if (ec)
            return Error(os_error_text(ec.value()))
                .context(fmt::format("Failed to create output directory: {}", display_path(output.parent_path())));
    }
    OutputFormat f;
    const char* what;
    // The comparison is exact, so "PNG" in capitals is unsupported. Each accepted branch sets both
    // f and what, and the last one returns, so neither is read unset.
    if (format == "png") {
        f = OutputFormat::Png;
        what = "Failed to save PNG thumbnail";
    } else if (format == "jpg" || format == "jpeg") {
        f = OutputFormat::Jpeg;
        what = "Failed to save JPEG thumbnail";
    } else if (format == "webp") {
        f = OutputFormat::WebP;
        what = "Failed to save WebP thumbnail";
    } else {
        return Error(fmt::format("Unsupported output format: {}", format));
    }
    auto bytes = img::encode_any(image, f, {quality, true, cancel});
    // Tested before the encoder's result, so an encode stopped by the token reports "Cancelled"
    // and not a save failure.
    if (is_cancelled(cancel)) return Error("Cancelled");
    if (!bytes.ok()) return std::move(bytes).error().context(what);
    // The image is completely encoded in memory by now, so an encoding error leaves an existing
    // output file as it was.
    Status written = img::write_file_atomic(output, *bytes);
    // PNG names its own step in a failed write too; the others report the file.
    if (!written.ok())
        return std::move(written).error().context(f == OutputFormat::Png ? what : "Failed to create output file");
    return {};
}

// Returns the size of the rendered thumbnail, which callers should use instead of the requested
// box, as the two need not agree.
Result<ThumbnailBox> make_thumbnail_file(const ThumbnailRequest& request, const TarnwickSettings& settings,
                                         const ThumbnailRun& run) {
    const std::string& target = run.event_target;
    TWK_EVENT(Info, target, "Thumbnail Generation");
    TWK_EVENT(Info, target, "Input: {}", request.input.string());
    TWK_EVENT(Info, target, "Output: {}", request.output.string());

    std::error_code exists_ec;
    (void)fs::status(request.input, exists_ec);
    // An error while reading the path's status, such as a directory that may not be searched,
    // gives this same message.
    if (exists_ec) return Error(fmt::format("Input file does not exist: {}", display_path(request.input)));

    // Size, crop mode and fill colour are settled before decoding, so a bad value costs no image
    // loading.
    TRY_ASSIGN(const ThumbnailBox box, settle_thumbnail_box(request, settings));
    TWK_EVENT(Info, target, "Thumbnail size: {}x{}", box.width, box.height);

    const ThumbnailOptions options = settle_thumbnail_options(request, settings);
    TRY_ASSIGN(const CropMode mode, parse_crop_mode(options.crop));
    TWK_EVENT(Info, target, "Crop mode: {}", enum_name(mode));

    // Stays unset outside Fill mode, and a fill_color given with another mode is not even parsed.
    std::optional<Rgb8> fill;
    if (mode == CropMode::Fill) {
        if (request.fill_color) {
            TRY_ASSIGN(fill, parse_fill_color(*request.fill_color));
        } else {
            fill = Rgb8{255, 255, 255};
        }
    }

    TWK_EVENT(Info, target, "Loading image...");
    auto decoded = img::decode_file(request.input);
    if (!decoded.ok())
        return std::move(decoded).error().context(fmt::format("Failed to load image: {}", display_path(request.input)));
    img::Image image = std::move(decoded).value();
    TWK_EVENT(Debug, target, "Original size: {}x{}", image.width(), image.height());

    const Error cancelled("Cancelled");
    // Cancellation is polled between the costly steps, and the token also goes to the AI callbacks
    // and the encoder so that they can stop midway.
    if (is_cancelled(run.cancel)) return cancelled;
    // Upscaling comes before the watermark, so the mark itself is not upscaled and its percentage
    // refers to the enlarged width.
    if (request.ai_upscale) {
        TRY_ASSIGN(image, upscale_step(std::move(image), *request.ai_upscale, run));
    }
    if (is_cancelled(run.cancel)) return cancelled;

    // The mark is put on the full image, so it is cropped and scaled together with the picture,
    // and object detection sees it too.
    if (request.watermark) {
        TWK_EVENT(Info, target, "Applying watermark: {}", request.watermark->string());
        TRY_ASSIGN(image, watermark_step(std::move(image), request));
    }

    const ThumbnailParams params{box.width, box.height, mode, fill};
    TWK_EVENT(Info, target, "Generating thumbnail...");
    img::Image thumbnail;
    // Detection needs both Smart mode and the option. Smart mode without detection goes through
    // render_thumbnail instead.
    if (mode == CropMode::Smart && options.detect_objects) {
        TWK_EVENT(Info, target, "Running object detection for smart crop...");
        TRY_ASSIGN(std::vector<Detection> detections,
                   smart_crop_detect(image, options.focus_on, options.confidence, options.require_focus, run));
        TWK_EVENT(Info, target, "Detected {} objects", detections.size());
        // The detections came from this same image after upscaling and watermarking. Changing the
        // image between the two calls would leave their positions out of step.
        TRY_ASSIGN(thumbnail, render_smart_thumbnail(image, params, detections));
    } else {
        TRY_ASSIGN(thumbnail, render_thumbnail(image, params));
    }
    TWK_EVENT(Info, target, "Thumbnail size: {}x{}", thumbnail.width(), thumbnail.height());
    // The last poll before the disk is touched; save_thumbnail_image polls once more between
    // encoding and writing.
    if (is_cancelled(run.cancel)) return cancelled;

    TWK_EVENT(Info, target, "Saving thumbnail to {}...", request.output.string());
    TRY(save_thumbnail_image(request.output, thumbnail, options.format, options.quality, run.cancel));
    return ThumbnailBox{static_cast<std::uint32_t>(thumbnail.width()), static_cast<std::uint32_t>(thumbnail.height())};
}

}  // namespace tarnwick
