/*
 * Runs one thumbnail request from the command line and reports on standard output. The option
 * parser fills a ThumbnailCommand from the fields described below, and the command's handler
 * passes it on with the global quiet flag. run_thumbnail sets up event printing and Ctrl-C
 * cancellation before it loads the settings, bundles the notice callback, the AI and the cancel
 * handle into a ThumbnailRun, and leaves the image work to make_thumbnail_file. Events, notices
 * and the result line share stdout and are flushed as they are written, so they appear in the
 * order they happen.
 */
#include "commands/thumbnail.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "cli_args.hpp"
#include "tarnwick/ai/thumbnail_ai.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/settings/settings.hpp"
#include "util/ctrl_c.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::commands::thumbnail";

void out_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout is fully buffered when piped or redirected; without the flush a notice would stay
    // hidden until the buffer fills or the program ends.
    std::fflush(stdout);
}

// Splits the clock's microsecond count into whole seconds, which strftime can format, and a
// six-digit fraction that it cannot. For example, 1500000 gives 1 s and 500000, printed as
// 1970-01-01T00:00:01.500000Z.
std::string utc_timestamp_micros() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    long frac = static_cast<long>(micros % 1000000);
    // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder.
    // Borrowing one second keeps the fraction in 0 to 999999: -1 microsecond becomes second -1
    // with fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    // Fills the local tm instead of the static buffer gmtime uses, so events logged from several
    // threads cannot overwrite each other's time.
    gmtime_r(&secs, &tm);
    // The formatted date and time take 19 characters plus the terminator for a four-digit year,
    // well within this buffer.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}Z", buf, frac);
}

// Returns only the opening escape sequence; the caller has to append the reset, or the colour runs
// on into the rest of the line.
std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Trace: return "\x1b[35m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Error:
        case log::Level::Fatal: return "\x1b[31m";
    }
    // Reached only by a value outside the enumerators; the level is then printed without a colour.
    return "";
}

}  // namespace

void install_event_printer() {
    const char* no_color = std::getenv("NO_COLOR");
    // Setting NO_COLOR to an empty string leaves colour on; any non-empty value, even "0", turns
    // it off. The choice is captured by the sink, so later changes to the environment have no
    // effect on it.
    const bool colour = !(no_color && *no_color);
    log::set_sink(log::Channel::Event, log::Level::Debug,
                  [colour](log::Level level, std::string_view target, const std::string& message) {
                      const std::string time = utc_timestamp_micros();
                      // One event, one line: file names in a message cannot break it.
                      const std::string text = display_text(message);
                      // Padded before the escapes are added, because the width would otherwise
                      // count their bytes and the columns would not line up. A four-letter name
                      // gets one leading space.
                      const std::string lvl = fmt::format("{:>5}", log::level_name(level));
                      std::string line;
                      if (colour) {
                          line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", time,
                                             level_colour(level), lvl, target, text);
                      } else {
                          line = fmt::format("{} {} {}: {}\n", time, lvl, target, text);
                      }
                      // The whole line goes out in a single stdio call, so output from another
                      // thread cannot land in the middle of it.
                      std::fputs(line.c_str(), stdout);
                      std::fflush(stdout);
                  });
}

Status run_thumbnail(const ThumbnailCommand& command, bool quiet) {
    // Must come first, so that events raised while the Ctrl-C handling and the settings are set up
    // are printed too.
    if (command.verbose) install_event_printer();
    // Held in a local until the function returns, because run.cancel below is taken from it and
    // has to stay usable while the thumbnail is made.
    TRY_ASSIGN(const auto cancel, cancel_on_ctrl_c(quiet));

    const TarnwickSettings settings = load_settings_or_default();
    TWK_EVENT(Info, kTarget, "Loaded settings from file");

    ThumbnailRun run;
    run.event_target = kTarget;
    // Notices pass through display_text just as event messages do, so a file name inside one
    // cannot break the line.
    run.notice = [](const std::string& text) { out_line(display_text(text)); };
    run.ai = thumbnail_ai_from_models(settings.ai);
    run.cancel = cancel.get();
    // A failure returns from here, so the success line below is printed only once the core has
    // reported the final size.
    TRY_ASSIGN(const ThumbnailBox made, make_thumbnail_file(command, settings, run));

    out_line(fmt::format("✓ Thumbnail generated successfully: {} ({}x{})", display_path(command.output),
                         made.width, made.height));
    return {};
}

// Fields named through A are members of the ThumbnailRequest base; ai_preprocess and verbose exist
// only in ThumbnailCommand and must be named through it. A member pointer of the base converts to
// one of the derived record, which lets both kinds stand in one description.
void tarnwick_describe(rec::Fields<ThumbnailCommand>& f) {
    using A = ThumbnailRequest;
    f.name("ThumbnailCommand");
    f.required("input", &A::input).positional().help("Input image path");
    f.required("output", &A::output).positional().help("Output thumbnail path");
    f.optional("size", &A::size).short_name('s').help("Thumbnail size preset (32, 64, 128, 256, 512)");
    f.optional("width", &A::width).short_name('w').help("Custom thumbnail width");
    f.optional("height", &A::height).short_name('h').help("Custom thumbnail height");
    f.optional("crop", &A::crop).short_name('c').value_name("MODE")
        .help("Crop mode: scale (default), center, smart, face, fill");
    f.optional("format", &A::format).short_name('f').help("Output format: webp, jpg, png");
    f.optional("quality", &A::quality).short_name('q').help("Quality setting (1-100)");
    f.optional("watermark", &A::watermark).value_name("PATH").help("Watermark image path");
    f.defaulted("wm_position", &A::wm_position).value_name("POSITION")
        .help("Watermark position: top-left, top-right, bottom-left, bottom-right, center");
    f.defaulted("wm_opacity", &A::wm_opacity).value_name("OPACITY").help("Watermark opacity (0-100)");
    f.defaulted("wm_scale", &A::wm_scale).value_name("SCALE").help("Watermark scale percent (5-100)");
    f.optional("fill_color", &A::fill_color).value_name("COLOR").help("Fill color for pad mode (hex: RRGGBB)");
    f.defaulted("ai_preprocess", &ThumbnailCommand::ai_preprocess).flag()
        .help("Enable AI preprocessing before thumbnail");
    f.optional("ai_upscale", &A::ai_upscale).value_name("FACTOR").help("AI upscale factor before thumbnail (2 or 4)");
    f.optional("detect_objects", &A::detect_objects).help("Run YOLO object detection for smart crop");
    f.optional("focus_on", &A::focus_on).value_name("CLASS")
        .help("Focus on specific object class for smart crop (person, car, dog, etc.)");
    f.optional("confidence", &A::confidence).value_name("THRESHOLD")
        .help("Confidence threshold for object detection (0.0-1.0)");
    f.optional("require_focus", &A::require_focus).help("Require focus object to be detected (error if not found)");
    // Merged with the global flag by the parser: -v on either side switches events on.
    f.defaulted("verbose", &ThumbnailCommand::verbose).flag().short_name('v').help("Enable verbose logging");
}

namespace {

CommandSpec thumbnail_command() {
    return command<ThumbnailCommand>("thumbnail", "Generate thumbnail from image",
                                     [](const ThumbnailCommand& a, const GlobalFlags& g) {
                                         return run_thumbnail(a, g.quiet);
                                     });
}

}  // namespace

// Hands over the function that builds the spec, not a finished CommandSpec.
TWK_CLI_COMMAND(order::thumbnail, thumbnail_command);

}  // namespace tarnwick::cli
