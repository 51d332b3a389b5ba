// The `batch` command line and the output folder it falls back to.

#include <string>

#include "cli_args.hpp"
#include "commands/batch.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick::cli {

// Without --output, the custom output folder that the desktop program saved, when it is
// switched on; nothing else is tried.
Result<std::filesystem::path> batch_output_fallback() {
    // One message serves both exits below: settings that fail to load and a custom folder that is
    // off or unset. The load error itself is dropped, so the user is told to give --output in
    // either case.
    const Error none(
        "No output directory specified. Use --output or configure a custom output folder in the desktop "
        "settings.");
    auto settings = load_settings();
    if (!settings.ok()) return none;
    const auto& out = settings->output;
    // Both tests are needed, since the switch and the folder are separate fields: a folder may be
    // stored while the switch is off, and the switch may be on with no folder stored.
    // Dereferencing is valid only after the second test.
    if (out.use_custom_output_dir && out.custom_output_dir) return *out.custom_output_dir;
    return none;
}

// Each call ties an option name to a member of BatchArgs by member pointer. A member left out here
// keeps its initialiser when a command line is read, so a new option needs both the member and a
// line in this function.
void tarnwick_describe(rec::Fields<BatchArgs>& f) {
    using A = BatchArgs;
    f.name("BatchArgs");
    f.required("input", &A::input).short_name('i').help("Input directory");
    // Optional although a run needs a folder: the empty value is what makes run_batch_subcommand
    // look in the saved settings.
    f.optional("output", &A::output)
        .short_name('o')
        .help("Output directory (optional: falls back to the custom output folder saved in desktop settings)");
    f.optional("config", &A::config).short_name('c').help("Configuration file (YAML, JSON, or TOML)");
    f.optional("format", &A::format).short_name('f').help("Target format");
    f.defaulted("quality", &A::quality).short_name('Q').help("Quality setting (1-100)");
    f.defaulted("recursive", &A::recursive).flag().short_name('r').help("Process subdirectories recursively");
    f.optional("pattern", &A::pattern).short_name('p').help("File pattern (e.g., \"*.jpg\")");
    f.defaulted("progress", &A::progress).flag().help("Show progress bar");
    // Empty when not given, which keeps the automatic choice apart from any number the user types,
    // 0 included.
    f.optional("threads", &A::threads).help("Number of threads (default: auto)");
    f.defaulted("filter_by_objects", &A::filter_by_objects).flag().help("Filter images by detected objects");
    f.defaulted("object_classes", &A::object_classes)
        .help("Object classes to filter by (comma-separated, e.g., \"cat,dog,person\")");
    f.defaulted("generate_thumbnails", &A::generate_thumbnails).flag().help("Generate thumbnails of processed images");
    f.defaulted("thumbnail_max_width", &A::thumbnail_max_width).help("Thumbnail maximum width");
    f.defaulted("thumbnail_max_height", &A::thumbnail_max_height).help("Thumbnail maximum height");
    f.defaulted("ai_upscale", &A::ai_upscale).flag().help("Enable AI upscaling (super-resolution)");
    f.defaulted("ai_upscale_factor", &A::ai_upscale_factor).help("AI upscale factor (2 or 4)");
    f.defaulted("ai_background_effect", &A::ai_background_effect).help("AI background effect (none, blur, remove)");
    f.defaulted("ai_blur_strength", &A::ai_blur_strength).help("AI blur strength for background blur (sigma)");
    f.defaulted("ai_smart_crop", &A::ai_smart_crop).flag().help("Enable AI smart crop (focus on detected objects)");
    f.defaulted("ai_privacy_blur", &A::ai_privacy_blur).flag().help("Enable AI privacy blur (blur faces/people)");
    f.defaulted("ai_privacy_blur_strength", &A::ai_privacy_blur_strength)
        .help("AI privacy blur strength (sigma, lower = subtle)");
    // Unlike the blur strengths, the two detection thresholds have no default here; an empty value
    // tells the run that the user chose none.
    f.optional("ai_face_confidence", &A::ai_face_confidence)
        .help("Face detection confidence threshold (0.3-0.9, higher = more selective)");
    f.optional("ai_background_removal_threshold", &A::ai_background_removal_threshold)
        .help("Background removal threshold (0.1-0.7, lower = more aggressive)");
    f.optional("max_width", &A::max_width).help("Maximum width for resizing (applied after AI)");
    f.optional("max_height", &A::max_height).help("Maximum height for resizing (applied after AI)");
    f.optional("target_width", &A::target_width)
        .help("Target width (exact size, can upscale; maintains aspect ratio when height omitted)");
    f.optional("target_height", &A::target_height)
        .help("Target height (exact size, can upscale; maintains aspect ratio when width omitted)");
    f.defaulted("preserve_exif", &A::preserve_exif).flag().help("Preserve EXIF metadata");
}

namespace {

// Settles the output folder, then hands over to run_batch_command. The arguments are copied
// because the parsed ones are const and the folder may have to be filled in.
Status run_batch_subcommand(const BatchArgs& parsed, const GlobalFlags& g) {
    BatchArgs a = parsed;
    if (!a.output) {
        // Reached only without --output, so a given folder never causes the settings to be loaded.
        // On failure the macro returns the error from here, before the batch run starts.
        TRY_ASSIGN(a.output, batch_output_fallback());
    }
    // The third parameter stays null, so each file takes its conversion and AI options from `a`
    // and not from a saved job.
    return run_batch_command(a, g.quiet);
}

CommandSpec batch_command() {
    return command<BatchArgs>("batch", "Process multiple images in batch", run_batch_subcommand);
}

}  // namespace

// batch_command is hidden in the anonymous namespace, and this line is its only use; without it
// the subcommand would not be registered.
TWK_CLI_COMMAND(order::batch, batch_command);

}  // namespace tarnwick::cli
