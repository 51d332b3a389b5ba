// The `batch` command line and the output folder it falls back to.

#include <string>

#include "cli_args.hpp"
#include "commands/batch.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick::cli {

// Without --output, the custom output folder that the desktop program saved, when it is
// switched on; nothing else is tried.
Result<std::filesystem::path> batch_output_fallback() {
    const Error none(
        "No output directory specified. Use --output or configure a custom output folder in the desktop "
        "settings.");
    auto settings = load_settings();
    if (!settings.ok()) return none;
    const auto& out = settings->output;
    if (out.use_custom_output_dir && out.custom_output_dir) return *out.custom_output_dir;
    return none;
}

namespace {

Status run_batch_subcommand(const Matches& m, const GlobalFlags& g) {
    BatchArgs a;
    a.input = *m.path("input");
    if (auto out = m.path("output")) {
        a.output = *out;
    } else {
        TRY_ASSIGN(a.output, batch_output_fallback());
    }
    a.config = m.path("config");
    a.format = m.text("format");
    a.quality = *m.u8("quality");
    a.recursive = m.flag("recursive");
    a.pattern = m.text("pattern");
    a.progress = m.flag("progress");
    a.threads = m.usize("threads");
    a.filter_by_objects = m.flag("filter_by_objects");
    a.object_classes = m.text_list("object_classes");
    a.generate_thumbnails = m.flag("generate_thumbnails");
    a.thumbnail_max_width = *m.u32("thumbnail_max_width");
    a.thumbnail_max_height = *m.u32("thumbnail_max_height");
    a.ai_upscale = m.flag("ai_upscale");
    a.ai_upscale_factor = *m.u8("ai_upscale_factor");
    a.ai_background_effect = *m.text("ai_background_effect");
    a.ai_blur_strength = *m.f32("ai_blur_strength");
    a.ai_smart_crop = m.flag("ai_smart_crop");
    a.ai_privacy_blur = m.flag("ai_privacy_blur");
    a.ai_privacy_blur_strength = *m.f32("ai_privacy_blur_strength");
    a.ai_face_confidence = m.f32("ai_face_confidence");
    a.ai_background_removal_threshold = m.f32("ai_background_removal_threshold");
    a.max_width = m.u32("max_width");
    a.max_height = m.u32("max_height");
    a.target_width = m.u32("target_width");
    a.target_height = m.u32("target_height");
    a.preserve_exif = m.flag("preserve_exif");
    return run_batch_command(a, g.quiet);
}

CommandSpec batch_command() {
    using V = ValueType;
    return {"batch",
            "Process multiple images in batch",
            {Arg::option("input", V::Path).short_name('i').required().help("Input directory"),
             Arg::option("output", V::Path)
                 .short_name('o')
                 .help("Output directory (optional: falls back to the custom output folder saved in desktop "
                       "settings)"),
             Arg::option("config", V::Path).short_name('c').help("Configuration file (YAML, JSON, or TOML)"),
             Arg::option("format", V::Text).short_name('f').help("Target format"),
             Arg::option("quality", V::U8).short_name('Q').default_value("80").help("Quality setting (1-100)"),
             Arg::flag("recursive").short_name('r').help("Process subdirectories recursively"),
             Arg::option("pattern", V::Text).short_name('p').help("File pattern (e.g., \"*.jpg\")"),
             Arg::flag("progress").help("Show progress bar"),
             Arg::option("threads", V::Usize).help("Number of threads (default: auto)"),
             Arg::flag("filter_by_objects").help("Filter images by detected objects"),
             Arg::option("object_classes", V::TextList)
                 .help("Object classes to filter by (comma-separated, e.g., \"cat,dog,person\")"),
             Arg::flag("generate_thumbnails").help("Generate thumbnails of processed images"),
             Arg::option("thumbnail_max_width", V::U32).default_value("400").help("Thumbnail maximum width"),
             Arg::option("thumbnail_max_height", V::U32).default_value("400").help("Thumbnail maximum height"),
             Arg::flag("ai_upscale").help("Enable AI upscaling (super-resolution)"),
             Arg::option("ai_upscale_factor", V::U8).default_value("2").help("AI upscale factor (2 or 4)"),
             Arg::option("ai_background_effect", V::Text)
                 .default_value("none")
                 .help("AI background effect (none, blur, remove)"),
             Arg::option("ai_blur_strength", V::F32)
                 .default_value("10.0")
                 .help("AI blur strength for background blur (sigma)"),
             Arg::flag("ai_smart_crop").help("Enable AI smart crop (focus on detected objects)"),
             Arg::flag("ai_privacy_blur").help("Enable AI privacy blur (blur faces/people)"),
             Arg::option("ai_privacy_blur_strength", V::F32)
                 .default_value("10.0")
                 .help("AI privacy blur strength (sigma, lower = subtle)"),
             Arg::option("ai_face_confidence", V::F32)
                 .help("Face detection confidence threshold (0.3-0.9, higher = more selective)"),
             Arg::option("ai_background_removal_threshold", V::F32)
                 .help("Background removal threshold (0.1-0.7, lower = more aggressive)"),
             Arg::option("max_width", V::U32).help("Maximum width for resizing (applied after AI)"),
             Arg::option("max_height", V::U32).help("Maximum height for resizing (applied after AI)"),
             Arg::option("target_width", V::U32)
                 .help("Target width (exact size, can upscale; maintains aspect ratio when height omitted)"),
             Arg::option("target_height", V::U32)
                 .help("Target height (exact size, can upscale; maintains aspect ratio when width omitted)"),
             Arg::flag("preserve_exif").help("Preserve EXIF metadata")},
            run_batch_subcommand};
}

}  // namespace

TWK_CLI_COMMAND(order::batch, batch_command);

}  // namespace tarnwick::cli
