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

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::commands::thumbnail";

void out_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
        case log::Level::Error:
        case log::Level::Fatal: return "\x1b[31m";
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

Status run_thumbnail(const ThumbnailCommand& command) {
    if (command.verbose) install_event_printer();

    auto loaded = load_settings();
    const TarnwickSettings settings = loaded.ok() ? std::move(loaded).value() : default_settings();
    TWK_EVENT(Info, kTarget, "Loaded settings from file");

    ThumbnailRun run;
    run.event_target = kTarget;
    run.notice = [](const std::string& text) { out_line(display_text(text)); };
    run.ai = thumbnail_ai_from_models(settings.ai);
    TRY_ASSIGN(const ThumbnailBox made, make_thumbnail_file(command, settings, run));

    out_line(fmt::format("✓ Thumbnail generated successfully: {} ({}x{})", display_path(command.output),
                         made.width, made.height));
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
