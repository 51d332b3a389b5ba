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

Status run_batch_subcommand(const BatchArgs& parsed, const GlobalFlags& g) {
    BatchArgs a = parsed;
    if (!a.output) {
        TRY_ASSIGN(a.output, batch_output_fallback());
    }
    return run_batch_command(a, g.quiet);
}

CommandSpec batch_command() {
    using A = BatchArgs;
    return command<A>(
        "batch", "Process multiple images in batch",
        {bind::option(&A::input, "input").short_name('i').required().help("Input directory"),
         bind::option(&A::output, "output")
             .short_name('o')
             .help("Output directory (optional: falls back to the custom output folder saved in desktop settings)"),
         bind::option(&A::config, "config").short_name('c').help("Configuration file (YAML, JSON, or TOML)"),
         bind::option(&A::format, "format").short_name('f').help("Target format"),
         bind::option(&A::quality, "quality").short_name('Q').help("Quality setting (1-100)"),
         bind::flag(&A::recursive, "recursive").short_name('r').help("Process subdirectories recursively"),
         bind::option(&A::pattern, "pattern").short_name('p').help("File pattern (e.g., \"*.jpg\")"),
         bind::flag(&A::progress, "progress").help("Show progress bar"),
         bind::option(&A::threads, "threads").help("Number of threads (default: auto)"),
         bind::flag(&A::filter_by_objects, "filter_by_objects").help("Filter images by detected objects"),
         bind::option(&A::object_classes, "object_classes")
             .help("Object classes to filter by (comma-separated, e.g., \"cat,dog,person\")"),
         bind::flag(&A::generate_thumbnails, "generate_thumbnails").help("Generate thumbnails of processed images"),
         bind::option(&A::thumbnail_max_width, "thumbnail_max_width").help("Thumbnail maximum width"),
         bind::option(&A::thumbnail_max_height, "thumbnail_max_height").help("Thumbnail maximum height"),
         bind::flag(&A::ai_upscale, "ai_upscale").help("Enable AI upscaling (super-resolution)"),
         bind::option(&A::ai_upscale_factor, "ai_upscale_factor").help("AI upscale factor (2 or 4)"),
         bind::option(&A::ai_background_effect, "ai_background_effect")
             .help("AI background effect (none, blur, remove)"),
         bind::option(&A::ai_blur_strength, "ai_blur_strength").help("AI blur strength for background blur (sigma)"),
         bind::flag(&A::ai_smart_crop, "ai_smart_crop").help("Enable AI smart crop (focus on detected objects)"),
         bind::flag(&A::ai_privacy_blur, "ai_privacy_blur").help("Enable AI privacy blur (blur faces/people)"),
         bind::option(&A::ai_privacy_blur_strength, "ai_privacy_blur_strength")
             .help("AI privacy blur strength (sigma, lower = subtle)"),
         bind::option(&A::ai_face_confidence, "ai_face_confidence")
             .help("Face detection confidence threshold (0.3-0.9, higher = more selective)"),
         bind::option(&A::ai_background_removal_threshold, "ai_background_removal_threshold")
             .help("Background removal threshold (0.1-0.7, lower = more aggressive)"),
         bind::option(&A::max_width, "max_width").help("Maximum width for resizing (applied after AI)"),
         bind::option(&A::max_height, "max_height").help("Maximum height for resizing (applied after AI)"),
         bind::option(&A::target_width, "target_width")
             .help("Target width (exact size, can upscale; maintains aspect ratio when height omitted)"),
         bind::option(&A::target_height, "target_height")
             .help("Target height (exact size, can upscale; maintains aspect ratio when width omitted)"),
         bind::flag(&A::preserve_exif, "preserve_exif").help("Preserve EXIF metadata")},
        run_batch_subcommand);
}

}  // namespace

TWK_CLI_COMMAND(order::batch, batch_command);

}  // namespace tarnwick::cli
