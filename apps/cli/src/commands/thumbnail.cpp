#include "commands/thumbnail.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "cli_args.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/settings/settings.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/platform/paths.hpp"
#include "util/models_dir.hpp"
#include "tarnwick/base/unicode_text.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::commands::thumbnail";

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

void out_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ["person", "car"]
std::string focus_list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_string(names[i]);
    }
    return out + "]";
}

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Two bytes read as an unsigned hexadecimal number: two digits, or "+" and one digit.
std::optional<std::uint8_t> hex_pair(std::string_view pair) {
    if (pair[0] == '+') {
        auto d = hex_digit(pair[1]);
        if (!d) return std::nullopt;
        return static_cast<std::uint8_t>(*d);
    }
    auto hi = hex_digit(pair[0]);
    auto lo = hex_digit(pair[1]);
    if (!hi || !lo) return std::nullopt;
    return static_cast<std::uint8_t>(*hi * 16 + *lo);
}

std::string utc_timestamp_micros() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    long frac = static_cast<long>(micros % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}Z", buf, frac);
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Trace: return "\x1b[35m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Error: return "\x1b[31m";
    }
    return "";
}

}  // namespace

void install_event_printer() {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = !(no_color && *no_color);
    log::set_sink(log::Channel::Event, log::Level::Debug,
                  [colour](log::Level level, std::string_view target, const std::string& message) {
                      const std::string time = utc_timestamp_micros();
                      // One event, one line: file names in a message cannot break it.
                      const std::string text = display_text(message);
                      const std::string lvl = fmt::format("{:>5}", log::level_name(level));
                      std::string line;
                      if (colour) {
                          line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", time,
                                             level_colour(level), lvl, target, text);
                      } else {
                          line = fmt::format("{} {} {}: {}\n", time, lvl, target, text);
                      }
                      std::fputs(line.c_str(), stdout);
                      std::fflush(stdout);
                  });
}

Result<CropMode> parse_crop_mode(const std::string& text) {
    const std::string lower = to_lower_unicode(text);
    if (lower == "scale") return CropMode::Scale;
    if (lower == "center") return CropMode::Center;
    if (lower == "smart") return CropMode::Smart;
    if (lower == "face") return CropMode::Face;
    if (lower == "fill" || lower == "pad") return CropMode::Fill;
    return Error(fmt::format("Invalid crop mode: '{}'. Use: scale, center, smart, face, or fill", text));
}

Result<Rgb8> parse_fill_color(const std::string& text) {
    std::string_view hex = text;
    while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    if (hex.size() != 6)
        return Error(fmt::format("Fill color must be 6-digit hex (RRGGBB): {}", hex));
    const char* names[3] = {"red", "green", "blue"};
    std::uint8_t values[3];
    for (int i = 0; i < 3; ++i) {
        auto v = hex_pair(hex.substr(static_cast<size_t>(i) * 2, 2));
        if (!v)
            return Error("invalid digit found in string")
                .context(fmt::format("Invalid {} component in fill color", names[i]));
        values[i] = *v;
    }
    return Rgb8{values[0], values[1], values[2]};
}

std::vector<std::string> parse_focus_classes(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                : comma - start);
        names.push_back(to_lower_unicode(trim_unicode(piece)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

bool class_matches_focus(const std::string& class_name, const std::vector<std::string>& names) {
    const std::string lower = to_lower_unicode(class_name);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return lower.find(name) != std::string::npos;
    });
}

std::vector<Detection> retain_focus_matches(std::vector<Detection> detections,
                                            const std::vector<std::string>& names) {
    std::erase_if(detections, [&](const Detection& d) { return !class_matches_focus(d.class_name, names); });
    return detections;
}

Result<std::vector<Detection>> smart_crop_detect(const img::Image& image,
                                                 const std::optional<std::string>& focus,
                                                 float confidence, bool require_focus) {
    TWK_EVENT(Info, kTarget, "Running YOLO object detection...");
    auto exe = executable_path();
    if (!exe) return Error("Cannot determine the path of the running program");
    const fs::path models_dir = exe->parent_path() / "models";
    auto created = AIImageProcessor::create(models_dir, true, true, true);
    if (!created.ok())
        return std::move(created).error().context("Failed to load AI models for detection");
    std::shared_ptr<AIImageProcessor> processor = std::move(created).value();

    auto loaded = load_settings();
    const TarnwickSettings settings = loaded.ok() ? std::move(loaded).value() : default_settings();
    DetectionOptions options;
    options.confidence_threshold = confidence;
    options.overlap_tolerance = settings.ai.detection_overlap_tolerance;
    options.mirror_scan = settings.ai.detection_mirror_scan;
    options.large_image_scan = settings.ai.detection_large_image_scan;
    auto found = processor->detect_objects(image, options);
    processor.reset();
    if (!found.ok()) return std::move(found).error().context("Object detection failed");
    std::vector<Detection> detections = std::move(found).value();
    TWK_EVENT(Info, kTarget, "Detected {} objects", detections.size());

    std::erase_if(detections, [&](const Detection& d) { return !(d.confidence >= confidence); });

    if (focus) {
        const std::vector<std::string> names = parse_focus_classes(*focus);
        detections = retain_focus_matches(std::move(detections), names);
        TWK_EVENT(Info, kTarget, "Filtered to {} objects matching {}", detections.size(),
                  focus_list_text(names));
        if (detections.empty()) {
            if (require_focus)
                return Error(fmt::format(
                    "No objects matching {} detected and --require-focus is enabled. Skipping "
                    "thumbnail generation.",
                    focus_list_text(names)));
            out_line(fmt::format("⚠ No objects matching {} detected, using center crop",
                                 focus_list_text(names)));
        }
    }
    for (size_t i = 0; i < detections.size(); ++i)
        TWK_EVENT(Debug, kTarget, "Object {}: {} ({:.1f}%)", i + 1, detections[i].class_name,
                  detections[i].confidence * 100.0f);
    return detections;
}

Result<img::Image> apply_thumbnail_watermark(img::Image image, const std::string& position,
                                             std::uint8_t opacity, std::uint8_t scale,
                                             const fs::path& watermark_path) {
    const std::string lower = to_lower_unicode(position);
    WatermarkAnchor anchor;
    if (lower == "center") anchor = WatermarkAnchor::Center;
    else if (lower == "top-left" || lower == "topleft") anchor = WatermarkAnchor::TopLeft;
    else if (lower == "top-right" || lower == "topright") anchor = WatermarkAnchor::TopRight;
    else if (lower == "bottom-left" || lower == "bottomleft") anchor = WatermarkAnchor::BottomLeft;
    else if (lower == "bottom-right" || lower == "bottomright") anchor = WatermarkAnchor::BottomRight;
    else
        return Error(fmt::format(
            "Invalid watermark position: '{}'. Use: top-left, top-right, bottom-left, "
            "bottom-right, or center",
            position));
    WatermarkConfig config;
    config.image_path = watermark_path.string();
    config.position = anchor;
    config.opacity = opacity;
    config.scale_percent = scale;
    Status applied = apply_watermark(image, config);
    if (!applied.ok()) return std::move(applied).error().context("Failed to apply watermark");
    return image;
}

Status save_output_image(const fs::path& output, const img::Image& image, const std::string& format,
                         std::uint8_t quality) {
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        if (ec)
            return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
                .context(fmt::format("Failed to create output directory: {}",
                                     output.parent_path().string()));
    }
    const bool jpeg = format == "jpg" || format == "jpeg";
    if (format == "png" || jpeg || format == "webp") {
        const OutputFormat f = format == "png" ? OutputFormat::Png : jpeg ? OutputFormat::Jpeg : OutputFormat::WebP;
        const char* what = format == "png" ? "Failed to save PNG thumbnail"
                           : jpeg          ? "Failed to save JPEG thumbnail"
                                           : "Failed to save WebP thumbnail";
        auto bytes = img::encode_any(image, f, {quality, true});
        if (!bytes.ok()) return std::move(bytes).error().context(what);
        Status written = img::write_file_atomic(output, *bytes);
        if (!written.ok())
            return std::move(written).error().context(format == "png" ? what : "Failed to create output file");
        return {};
    }
    return Error(fmt::format("Unsupported output format: {}", format));
}

Result<img::Image> apply_ai_preprocessing(img::Image image, const ThumbnailCommand& command) {
    if (!command.ai_upscale) return image;
    const std::uint8_t factor = *command.ai_upscale;
    if (factor != 2 && factor != 4) return Error("AI upscale factor must be 2 or 4");
    TWK_EVENT(Info, kTarget, "AI upscaling by {}x...", factor);
    auto exe = executable_path();
    if (!exe) return Error("Cannot determine the path of the running program");
    auto created = AIImageProcessor::create(exe->parent_path() / "models", true, true, true);
    if (!created.ok())
        return std::move(created).error().context("Failed to load AI models for upscaling");
    std::shared_ptr<AIImageProcessor> processor = std::move(created).value();
    auto upscaled = processor->upscale(image, factor);
    processor.reset();
    if (!upscaled.ok()) return std::move(upscaled).error().context("AI upscaling failed");
    TWK_EVENT(Info, kTarget, "Upscaled from {}x{} to {}x{}", image.width(), image.height(),
              upscaled->width(), upscaled->height());
    return std::move(upscaled).value();
}

Status run_thumbnail(const ThumbnailCommand& command) {
    if (command.verbose) install_event_printer();

    auto loaded = load_settings();
    const TarnwickSettings settings = loaded.ok() ? std::move(loaded).value() : default_settings();
    TWK_EVENT(Info, kTarget, "Loaded settings from file");
    TWK_EVENT(Info, kTarget, "Thumbnail Generation");
    TWK_EVENT(Info, kTarget, "Input: {}", command.input.string());
    TWK_EVENT(Info, kTarget, "Output: {}", command.output.string());

    if (!entry_exists(command.input))
        return Error(fmt::format("Input file does not exist: {}", command.input.string()));

    std::uint32_t box_w, box_h;
    if (command.width && command.height) {
        if (*command.width == 0 || *command.height == 0)
            return Error("Width and height must be greater than 0");
        box_w = *command.width;
        box_h = *command.height;
    } else if (command.size) {
        static constexpr std::uint32_t kPresets[] = {32, 64, 128, 256, 512, 1024};
        if (std::find(std::begin(kPresets), std::end(kPresets), *command.size) == std::end(kPresets))
            return Error(fmt::format(
                "Invalid size preset: {}. Use 32, 64, 128, 256, 512, or 1024, or specify custom "
                "--width and --height",
                *command.size));
        box_w = box_h = *command.size;
    } else {
        box_w = box_h = settings.thumbnail.size;
    }
    TWK_EVENT(Info, kTarget, "Thumbnail size: {}x{}", box_w, box_h);

    TRY_ASSIGN(CropMode mode, parse_crop_mode(command.crop ? *command.crop : settings.thumbnail.crop_mode));
    TWK_EVENT(Info, kTarget, "Crop mode: {}", enum_name(mode));

    const std::uint8_t quality = command.quality ? *command.quality : settings.output.quality;
    const std::string format = command.format ? *command.format : settings.output.format;
    const bool detect = command.detect_objects ? *command.detect_objects : settings.thumbnail.detect_objects;
    std::optional<std::string> focus = command.focus_on;
    if (!focus && !settings.thumbnail.focus_on.empty()) {
        std::string joined;
        for (size_t i = 0; i < settings.thumbnail.focus_on.size(); ++i) {
            if (i) joined += ",";
            joined += settings.thumbnail.focus_on[i];
        }
        focus = joined;
    }
    const float confidence = command.confidence ? *command.confidence : settings.thumbnail.confidence;
    const bool require_focus =
        command.require_focus ? *command.require_focus : settings.thumbnail.require_focus;

    std::optional<Rgb8> fill;
    if (mode == CropMode::Fill) {
        if (command.fill_color) {
            TRY_ASSIGN(fill, parse_fill_color(*command.fill_color));
        } else {
            fill = Rgb8{255, 255, 255};
        }
    }

    TWK_EVENT(Info, kTarget, "Loading image...");
    auto decoded = img::decode_file(command.input);
    if (!decoded.ok())
        return std::move(decoded).error().context(
            fmt::format("Failed to load image: {}", command.input.string()));
    img::Image image = std::move(decoded).value();
    TWK_EVENT(Debug, kTarget, "Original size: {}x{}", image.width(), image.height());

    if (command.ai_upscale || command.ai_preprocess) {
        TRY_ASSIGN(image, apply_ai_preprocessing(std::move(image), command));
    }

    if (command.watermark) {
        TWK_EVENT(Info, kTarget, "Applying watermark: {}", command.watermark->string());
        TRY_ASSIGN(image, apply_thumbnail_watermark(std::move(image), command.wm_position,
                                                    command.wm_opacity, command.wm_scale,
                                                    *command.watermark));
    }

    ThumbnailParams params{box_w, box_h, mode, fill};
    TWK_EVENT(Info, kTarget, "Generating thumbnail...");
    img::Image thumbnail;
    if (mode == CropMode::Smart && detect) {
        TWK_EVENT(Info, kTarget, "Running object detection for smart crop...");
        TRY_ASSIGN(std::vector<Detection> detections,
                   smart_crop_detect(image, focus, confidence, require_focus));
        TWK_EVENT(Info, kTarget, "Detected {} objects", detections.size());
        TRY_ASSIGN(thumbnail, render_smart_thumbnail(image, params, detections));
    } else {
        TRY_ASSIGN(thumbnail, render_thumbnail(image, params));
    }
    TWK_EVENT(Info, kTarget, "Thumbnail size: {}x{}", thumbnail.width(), thumbnail.height());

    TWK_EVENT(Info, kTarget, "Saving thumbnail to {}...", command.output.string());
    TRY(save_output_image(command.output, thumbnail, format, quality));

    out_line(fmt::format("✓ Thumbnail generated successfully: {} ({}x{})", display_path(command.output),
                         thumbnail.width(), thumbnail.height()));
    return {};
}

namespace {

CommandSpec thumbnail_command() {
    using A = ThumbnailCommand;
    return command<A>(
        "thumbnail", "Generate thumbnail from image",
        {bind::positional(&A::input, "input").help("Input image path"),
         bind::positional(&A::output, "output").help("Output thumbnail path"),
         bind::option(&A::size, "size").short_name('s')
             .help("Thumbnail size preset (32, 64, 128, 256, 512)"),
         bind::option(&A::width, "width").short_name('w').help("Custom thumbnail width"),
         bind::option(&A::height, "height").short_name('h').help("Custom thumbnail height"),
         bind::option(&A::crop, "crop").short_name('c').value_name("MODE")
             .help("Crop mode: scale (default), center, smart, face, fill"),
         bind::option(&A::format, "format").short_name('f').help("Output format: webp, jpg, png"),
         bind::option(&A::quality, "quality").short_name('q').help("Quality setting (1-100)"),
         bind::option(&A::watermark, "watermark").value_name("PATH").help("Watermark image path"),
         bind::option(&A::wm_position, "wm_position").value_name("POSITION")
             .help("Watermark position: top-left, top-right, bottom-left, bottom-right, center"),
         bind::option(&A::wm_opacity, "wm_opacity").value_name("OPACITY")
             .help("Watermark opacity (0-100)"),
         bind::option(&A::wm_scale, "wm_scale").value_name("SCALE")
             .help("Watermark scale percent (5-100)"),
         bind::option(&A::fill_color, "fill_color").value_name("COLOR")
             .help("Fill color for pad mode (hex: RRGGBB)"),
         bind::flag(&A::ai_preprocess, "ai_preprocess").help("Enable AI preprocessing before thumbnail"),
         bind::option(&A::ai_upscale, "ai_upscale").value_name("FACTOR")
             .help("AI upscale factor before thumbnail (2 or 4)"),
         bind::option(&A::detect_objects, "detect_objects")
             .help("Run YOLO object detection for smart crop"),
         bind::option(&A::focus_on, "focus_on").value_name("CLASS")
             .help("Focus on specific object class for smart crop (person, car, dog, etc.)"),
         bind::option(&A::confidence, "confidence").value_name("THRESHOLD")
             .help("Confidence threshold for object detection (0.0-1.0)"),
         bind::option(&A::require_focus, "require_focus")
             .help("Require focus object to be detected (error if not found)"),
         // Merged with the global flag by the parser: -v on either side switches events on.
         bind::flag(&A::verbose, "verbose").short_name('v').help("Enable verbose logging")},
        [](const A& a, const GlobalFlags&) { return run_thumbnail(a); });
}

}  // namespace

TWK_CLI_COMMAND(order::thumbnail, thumbnail_command);

}  // namespace tarnwick::cli
