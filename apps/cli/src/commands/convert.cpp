// `convert`: one image into one output format (fitted, watermarked, EXIF kept on request),
// or into a set of square ICO files when icon sizes are given. The core pipeline does the
// work and writes every file through a temporary file beside its target and a rename, so an
// output that names its own input, or a write that fails, leaves the original whole.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli_args.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/convert/icon.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "util/console.hpp"
#include "tarnwick/base/unicode_text.hpp"

namespace tarnwick::cli {
namespace {

// Holds the options of both modes. A non-empty icon_sizes selects icon mode, in which the format,
// size limits, EXIF and watermark members are not used; icon_transparency is read in that mode
// only.
struct ConvertArgs {
    std::string input;
    std::string output;
    std::optional<std::string> format;
    std::uint8_t quality = kDefaultQuality;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    bool preserve_exif = false;
    std::optional<std::string> watermark_image;
    std::uint8_t watermark_opacity = kDefaultWatermarkOpacity;
    std::uint8_t watermark_scale = kDefaultWatermarkScale;
    std::string watermark_position = std::string(kDefaultWatermarkPosition);
    std::vector<std::uint32_t> icon_sizes;
    // Kept as typed and parsed only in icon mode, so its value cannot fail an ordinary conversion.
    std::string icon_transparency = "preserve";
};

void tarnwick_describe(rec::Fields<ConvertArgs>& f) {
    using A = ConvertArgs;
    f.name("ConvertArgs");
    f.required("input", &A::input).positional().help("Input image path");
    f.required("output", &A::output).positional().help("Output image path");
    f.optional("format", &A::format).short_name('f').help("Target format (jpg, png, webp, tiff, bmp, gif, ico)");
    f.defaulted("quality", &A::quality).short_name('Q').help("Quality setting (1-100)");
    f.optional("max_width", &A::max_width).short_name('w').help("Maximum width");
    f.optional("max_height", &A::max_height).short_name('H').help("Maximum height");
    f.defaulted("preserve_exif", &A::preserve_exif).flag().help("Preserve EXIF metadata");
    f.optional("watermark_image", &A::watermark_image).help("Watermark image path");
    f.defaulted("watermark_opacity", &A::watermark_opacity).help("Watermark opacity (0-100)");
    f.defaulted("watermark_scale", &A::watermark_scale).help("Watermark scale percentage (5-100)");
    f.defaulted("watermark_position", &A::watermark_position)
        .help("Watermark position (top-left, top-right, bottom-left, bottom-right, center)");
    f.defaulted("icon_sizes", &A::icon_sizes)
        .help("Generate multi-size Windows ICO files (comma-separated sizes, e.g. \"16,32,64,128,256\")");
    f.defaulted("icon_transparency", &A::icon_transparency)
        .help("Icon transparency mode when generating icons (preserve, white, black)");
}

// The extension of the output's file name (after its last dot), if any; a name whose only
// dot is its first character has none.
std::optional<std::string> output_extension(const std::filesystem::path& output) {
    auto ext = output.filename().extension().string();
    // An extension of size 0 means no dot was found, and size 1 is a bare dot, as in "photo.";
    // neither names a format.
    if (ext.size() <= 1) return std::nullopt;
    // Drops the leading dot: "a.tar.gz" has the extension ".gz" and gives "gz".
    return ext.substr(1);
}

std::string join_sizes(const std::vector<std::uint32_t>& sizes) {
    std::string s = "[";
    // The separator goes before every element but the first, so 16 and 32 give "[16, 32]".
    for (size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
    return s + "]";
}

// Silences progress text only; errors travel back as a Status and are not affected by `quiet`.
void say(bool quiet, const std::string& line) {
    if (!quiet) term::out_line(line);
}

// The output format: --format, else the output path's extension.
Result<ImageFormat> resolve_format(const ConvertArgs& a) {
    // An explicit format wins over the extension, and an unknown one is an error with no fall back
    // to it: "--format webp" with "out.png" resolves to WebP.
    if (a.format) {
        auto parsed = parse_image_format(*a.format);
        if (!parsed) return Error(fmt::format("Unsupported format: {}", display_text(*a.format)));
        return *parsed;
    }
    auto ext = output_extension(a.output);
    // A missing extension and an unrecognised one both end as an empty value, so one message
    // covers the two.
    auto parsed = ext ? parse_image_format(*ext) : std::nullopt;
    if (!parsed)
        return Error("Could not determine output format. Specify with --format or use a recognized extension.");
    return *parsed;
}

// The files the conversion will write, as printed: the output path with its extension set
// by the format, or the icon files; the path as given when no format can be found (nothing
// is written then).
std::string shown_outputs(const ConvertArgs& a, const Result<ImageFormat>& format) {
    // A throwaway configuration with just the fields set here for planning names. run_convert
    // builds the real one separately, so a new setting that changes output names must be set in
    // both, or the printed paths will differ from the written ones.
    ConversionConfig plan;
    plan.output_path = a.output;
    // Tested before the format because icon mode takes its outputs from the sizes.
    if (!a.icon_sizes.empty()) {
        plan.icon_mode = true;
        plan.icon_sizes = a.icon_sizes;
    } else if (format.ok()) {
        plan.target_formats = {to_output_format(*format)};
    } else {
        return display_path(a.output);
    }
    std::string shown;
    for (const auto& p : planned_output_paths(plan)) shown += (shown.empty() ? "" : ", ") + display_path(p);
    return shown;
}

// Prints what is about to happen, fills one ConversionConfig by mode, and runs it through
// convert_image. Every failure returns early as an error, so the success line is printed only
// after a finished conversion.
Status run_convert(const ConvertArgs& a, bool quiet) {
    const bool icon_mode = !a.icon_sizes.empty();
    // Icon mode fixes the format to ICO without calling resolve_format, so neither --format nor
    // the output's extension can make it fail. Otherwise a failure is kept in `resolved` and
    // returned further down, after the heading and paths are printed.
    const Result<ImageFormat> resolved = icon_mode ? Result<ImageFormat>(ImageFormat::Ico) : resolve_format(a);
    say(quiet, term::cyan_bold("Converting image..."));
    say(quiet, "  Input:  " + display_path(a.input));
    say(quiet, "  Output: " + shown_outputs(a, resolved));

    ConversionConfig config;
    config.input_path = a.input;
    config.output_path = a.output;
    config.quality = a.quality;
    config.transparency_mode = TransparencyMode::auto_mode();
    config.auto_rotate = true;

    if (icon_mode) {
        // Parsed before any icon setting is stored, so an unknown mode ends the command before the
        // conversion starts.
        TRY_ASSIGN(auto transparency, parse_icon_transparency_mode(a.icon_transparency));
        say(quiet, "  Icon sizes: " + join_sizes(a.icon_sizes));
        say(quiet, "  Icon transparency: " + display_text(a.icon_transparency));
        config.target_formats = {OutputFormat::Ico};
        config.icon_mode = true;
        config.icon_sizes = a.icon_sizes;
        config.icon_transparency = transparency;
    } else {
        // The error held back since the start is returned here; `*resolved` below is valid only
        // after this check.
        if (!resolved.ok()) return resolved.error();
        const ImageFormat format = *resolved;
        say(quiet, fmt::format("  Format: {}", extension_name(format)));
        say(quiet, fmt::format("  Quality: {}", a.quality));

        // The other watermark options have an effect only when an image is given; without one,
        // config.watermark is left unset.
        if (a.watermark_image) {
            std::error_code ec;
            // The error_code form reports a failed lookup in `ec` instead of throwing, so a path
            // that cannot be examined gets the same message as a missing file.
            auto st = std::filesystem::status(*a.watermark_image, ec);
            if (ec || !std::filesystem::exists(st)) return Error(fmt::format("Watermark image not found: {}", display_text(*a.watermark_image)));
            // Lower-cased first, so "Top-Left" is looked up as "top-left". The error text lists
            // the names from the enum itself, so a new anchor appears there without an edit.
            auto anchor = parse_enum<WatermarkAnchor>(to_lower_unicode(a.watermark_position));
            if (!anchor)
                return Error(fmt::format("Invalid watermark position: {}. Must be one of: {}",
                                         display_text(a.watermark_position), join_enum_names<WatermarkAnchor>(", ")));
            WatermarkConfig wm;
            wm.image_path = *a.watermark_image;
            wm.position = *anchor;
            wm.opacity = a.watermark_opacity;
            wm.scale_percent = a.watermark_scale;
            config.watermark = wm;
        }
        config.target_formats = {to_output_format(format)};
        config.max_width = a.max_width;
        config.max_height = a.max_height;
        config.preserve_exif = a.preserve_exif;
        // Must follow the assignments above, since it checks the configuration as a whole; a
        // rejected one returns before convert_image is called.
        TRY(validate_conversion_config(config));
    }

    TRY_ASSIGN(auto result, convert_image(config, nullptr));

    if (icon_mode) {
        // The count is the length of the requested list, so sizes 16,32,64 from a 512x512 image
        // print "3 icon size(s) from 512x512".
        say(quiet, term::green(fmt::format("✓ Successfully generated {} icon size(s) from {}x{}",
                                           a.icon_sizes.size(), result.original_dimensions.first,
                                           result.original_dimensions.second)));
    } else {
        say(quiet, term::green(fmt::format("✓ Successfully converted: {}x{} → {}x{}",
                                           result.original_dimensions.first,
                                           result.original_dimensions.second,
                                           result.final_dimensions.first,
                                           result.final_dimensions.second)));
    }
    return {};
}

CommandSpec convert_command() {
    // The lambda adapts run_convert to the handler's signature and passes on only `quiet` from the
    // global flags.
    return command<ConvertArgs>("convert", "Convert a single image",
                                [](const ConvertArgs& a, const GlobalFlags& g) { return run_convert(a, g.quiet); });
}

}  // namespace

TWK_CLI_COMMAND(order::convert, convert_command);

}  // namespace tarnwick::cli
