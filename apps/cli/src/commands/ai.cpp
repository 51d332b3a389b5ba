/*
 * Runs four AI subcommands: three that write a changed image and one that prints detected objects.
 * The three image commands print a header and then hand run_image_operation a callback holding
 * their AI step, so cancellation, decoding, encoding and the final write follow one sequence for
 * them. Detection has its own shorter sequence, since it writes no file. Both sequences get their
 * processor from ensure_ai_models, asking just for the models their step uses, and both hold a
 * cancel token that they test between steps. The argument structs and command functions near the
 * end pass parsed arguments and the global quiet flag to the run functions.
 */
#include "commands/ai.hpp"

#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_args.hpp"
#include "commands/image_io.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "util/console.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/settings/settings.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/paths.hpp"
#include "util/ctrl_c.hpp"
#include "util/models_dir.hpp"
#include "tarnwick/base/unicode_text.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::commands::ai";

using term::Style;
using term::Stream;

void out_line(const std::string& text) { term::out_line(text); }
// Adds no line feed of its own, so the callers below put one wherever they need it.
void err_text(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string title(const std::string& text) { return term::paint(text, Style::BrightCyanBold); }
std::string progress(const std::string& text) { return term::paint(text, Style::Yellow); }

using Clock = std::chrono::steady_clock;
// The steady clock never runs backwards, so a change of the system time during a long run cannot
// spoil the elapsed time.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string time_line(double seconds) { return fmt::format("  Time: {:.2f}s", seconds); }

using ImageOperation =
    std::function<Result<vips::VImage>(const AIImageProcessor&, const vips::VImage&, const CancelToken*)>;
using ClosingLines =
    std::function<std::vector<std::string>(const vips::VImage& input, const vips::VImage& result)>;

// The shared frame of the three subcommands that write an image. The operation prints its
// own progress line (it may need the decoded size) before it runs.
Status run_image_operation(const fs::path& input, const fs::path& output, bool quiet,
                           bool upscale, bool segmentation, const ImageOperation& operation,
                           const ClosingLines& closing_lines) {
    // Started before the models load, so the time shown at the end covers loading, decoding, the
    // AI step, encoding and the write.
    const auto start = Clock::now();
    // Held until the function returns, because the operation and the encoder receive the token as
    // a raw pointer.
    TRY_ASSIGN(const auto cancel, cancel_on_ctrl_c(quiet));
    const Error cancelled("Cancelled");
    TRY_ASSIGN(auto processor, ensure_ai_models(upscale, segmentation, false, quiet));
    // Loading the models takes no token, so a Ctrl+C pressed during it is first acted on here.
    if (cancel->is_cancelled()) return cancelled;
    if (!quiet) out_line(progress("Loading image..."));
    TRY_ASSIGN(vips::VImage image, img::decode_file(input));
    // Comes before the operation, so that a refused output path ends the run before any time is
    // spent on the AI step.
    TRY(check_output_writable(output));
    if (cancel->is_cancelled()) return cancelled;
    TRY_ASSIGN(vips::VImage result, operation(*processor, image, cancel.get()));
    // Covers an operation that returns a result although the run was cancelled meanwhile: the
    // result is dropped and no file is written.
    if (cancel->is_cancelled()) return cancelled;
    if (!quiet) out_line(progress("Saving result..."));
    // Lossless WebP and high-quality JPEG: the result of an AI step is worth keeping whole.
    TRY_ASSIGN(auto bytes, img::encode_for_path(result, output, {90, true, cancel.get()}));
    // The last point at which a cancelled token stops the command. The write below is given no
    // token, so an output file is either not begun or carried through.
    if (cancel->is_cancelled()) return cancelled;
    TRY(img::write_file_atomic(output, bytes));
    const double elapsed = seconds_since(start);
    if (!quiet) {
        out_line("");
        out_line(term::paint("✓ Complete", Style::BrightGreenBold));
        // An empty std::function tests false, which is how blur and background removal, passing
        // {}, get no extra lines. Calling it without this test would throw std::bad_function_call.
        if (closing_lines)
            for (const auto& line : closing_lines(image, result)) out_line(line);
        out_line(time_line(elapsed));
    }
    return {};
}

// JSON has no literal for NaN or infinity, so such a value becomes null and the document stays
// parseable.
std::string json_number(float value) {
    if (!std::isfinite(value)) return "null";
    return format_float(value, FloatStyle::Json);
}

// A fraction of an image side in whole pixels, computed in single precision and truncated.
std::uint32_t to_pixels(float fraction, int side) {
    // A plain cast of a float that does not fit the unsigned type, such as a negative one, is
    // undefined in C++, so the conversion goes through saturating_cast. For example, a fraction of
    // 0.25 and a side of 1022 give 255.5, which becomes 255.
    return saturating_cast<std::uint32_t>(fraction * static_cast<float>(side));
}

}  // namespace

// Both failures below are reported through TWK_EVENT and returned to the caller whatever quiet
// says; quiet only holds back the long explanation on the console.
Result<std::shared_ptr<AIImageProcessor>> ensure_ai_models(bool upscale, bool segmentation,
                                                           bool detection, bool quiet) {
    const fs::path dir = resolve_models_dir();
    std::error_code ec;
    (void)fs::status(dir, ec);
    // Only the error code decides here. What the folder holds is left to AIImageProcessor::create,
    // whose failure gets its own explanation further down.
    if (ec) {
        const std::string shown = dir.string();
        TWK_EVENT(Error, kTarget, "AI models not found: {}", shown);
        if (!quiet) {
            err_text("\n" + term::paint("ERROR: AI Models Not Found", Style::BrightRedBold, Stream::Err) + "\n");
            err_text(fmt::format(
                "AI models directory not found at: {}\n\nAI models are required for this "
                "operation.\nPlease ensure AI models are installed in the 'models' directory "
                "next to the executable.\n\nExpected location: {}\n",
                shown, shown));
        }
        return Error("AI models directory not found");
    }
    if (!quiet) out_line(progress("Loading AI models..."));
    auto created = AIImageProcessor::create(dir, upscale, segmentation, detection);
    if (!created.ok()) {
        // Taken out now, because the error itself is moved to the caller at the end of this
        // branch.
        const std::string message = created.error().message();
        TWK_EVENT(Error, kTarget, "Failed to initialize AI processor: {}", message);
        if (!quiet) {
            err_text("\n" + term::paint("ERROR: AI Initialization Failed", Style::BrightRedBold, Stream::Err) + "\n");
            err_text(fmt::format(
                "Failed to initialize AI models from: {}\n\nError: {}\n\nThis may be caused "
                "by:\n- Missing or corrupted model files\n- Incompatible ONNX Runtime version\n- "
                "Insufficient system resources\n\nPlease reinstall the AI models or check the "
                "logs for details.\n",
                dir.string(), message));
        }
        return std::move(created).error();
    }
    return std::move(created).value();
}

// Written by hand, which keeps the keys in this order; a plain nlohmann::json object would sort
// them by name and put bbox first. The text ends without a line feed, which is left to the caller.
std::string serialize_detections(const std::vector<Detection>& detections) {
    if (detections.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < detections.size(); ++i) {
        const Detection& d = detections[i];
        out += "  {\n";
        out += fmt::format("    \"class_id\": {},\n", d.class_id);
        // Dumping the name through nlohmann::json adds the quotes and escapes. Non-ASCII text
        // stays as it is, and the replace handler puts a replacement character in place of invalid
        // UTF-8, where the default handler would throw.
        out += fmt::format("    \"class_name\": {},\n", nlohmann::json(d.class_name).dump(
                                                           -1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace));
        out += fmt::format("    \"confidence\": {},\n", json_number(d.confidence));
        out += "    \"bbox\": {\n";
        // The box is written as the fractions it is stored in, not in pixels. A reader multiplies
        // x and width by the image width, and y and height by its height, as the text report of
        // run_ai_detect does.
        out += fmt::format("      \"x\": {},\n", json_number(d.bbox.x));
        out += fmt::format("      \"y\": {},\n", json_number(d.bbox.y));
        out += fmt::format("      \"width\": {},\n", json_number(d.bbox.width));
        out += fmt::format("      \"height\": {}\n", json_number(d.bbox.height));
        out += "    }\n";
        // JSON allows no comma after the last element. With two detections, i = 0 closes with a
        // comma and i = 1 without one.
        out += i + 1 < detections.size() ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

Status run_ai_upscale(const fs::path& input, const fs::path& output, std::uint32_t scale,
                      bool quiet) {
    if (!quiet) {
        out_line(title("AI Upscale"));
        out_line("  Input:  " + display_path(input));
        out_line("  Output: " + display_path(output));
        out_line(fmt::format("  Scale:  {}x", scale));
    }
    // The two flags ask for the upscaling model and leave out segmentation. The first callback
    // captures by reference, which holds because run_image_operation calls it before returning;
    // storing it for later would leave dangling references.
    return run_image_operation(
        input, output, quiet, true, false,
        [&](const AIImageProcessor& p, const vips::VImage& image, const CancelToken* cancel) {
            if (!quiet)
                out_line(progress(fmt::format("Upscaling {}x{} image by {}x...", image.width(),
                                              image.height(), scale)));
            return p.upscale(image, scale, cancel);
        },
        [](const vips::VImage& image, const vips::VImage& result) {
            // Reads both sizes from the images instead of multiplying by scale, so the line shows
            // what was really produced.
            return std::vector<std::string>{fmt::format("  Dimensions: {}x{} → {}x{}", image.width(),
                                                        image.height(), result.width(),
                                                        result.height())};
        });
}

Status run_ai_blur(const fs::path& input, const fs::path& output, float strength, bool quiet) {
    if (!quiet) {
        out_line(title("AI Background Blur"));
        out_line("  Input:    " + display_path(input));
        out_line("  Output:   " + display_path(output));
        out_line("  Strength: " + format_float(strength, FloatStyle::Plain));
    }
    // Blur needs the segmentation model alone. The {} at the end is an empty ClosingLines, so only
    // the time follows the completion line.
    return run_image_operation(
        input, output, quiet, false, true,
        [&](const AIImageProcessor& p, const vips::VImage& image, const CancelToken* cancel) {
            if (!quiet) out_line(progress("Processing background blur..."));
            return p.blur_background(image, strength, cancel);
        },
        {});
}

Status run_ai_remove_background(const fs::path& input, const fs::path& output, bool quiet) {
    if (!quiet) {
        out_line(title("AI Background Removal"));
        out_line("  Input:  " + display_path(input));
        out_line("  Output: " + display_path(output) + " (PNG with transparency)");
    }
    return run_image_operation(
        input, output, quiet, false, true,
        [&](const AIImageProcessor& p, const vips::VImage& image, const CancelToken* cancel) {
            if (!quiet) out_line(progress("Removing background..."));
            // The second argument is left unset, as AiRemoveBackgroundArgs offers no option that
            // could fill it.
            return p.remove_background(image, std::nullopt, cancel);
        },
        {});
}

// Here output is a format word, not a path: exactly "json" gives the array, and other values give
// the text report.
Status run_ai_detect(const fs::path& input, const std::string& output, bool quiet) {
    if (!quiet) {
        out_line(title("YOLOX-S Object Detection"));
        out_line("  Input:  " + display_path(input));
        out_line("  Format: " + display_text(output));
    }
    const auto start = Clock::now();
    TRY_ASSIGN(const auto cancel, cancel_on_ctrl_c(quiet));
    TRY_ASSIGN(auto processor, ensure_ai_models(false, false, true, quiet));
    if (cancel->is_cancelled()) return Error("Cancelled");
    if (!quiet) out_line(progress("Loading image..."));
    TRY_ASSIGN(vips::VImage image, img::decode_file(input));
    if (!quiet) out_line(progress("Detecting objects..."));

    // The detection options come from the stored settings and are read on each run; the subcommand
    // has no arguments for them.
    const DetectionOptions options = detection_options_from(load_settings_or_default().ai);
    TRY_ASSIGN(std::vector<Detection> detections, processor->detect_objects(image, options, cancel.get()));
    // Tested before anything is reported, so a cancelled run prints no results.
    if (cancel->is_cancelled()) return Error("Cancelled");
    const double elapsed = seconds_since(start);

    if (output == "json") {
        // Printed even when quiet, as the array is what the command was asked for. The header and
        // progress lines go through the same out_line, so a script that wants the array alone has
        // to pass the quiet flag.
        out_line(serialize_detections(detections));
        return {};
    }
    out_line("");
    out_line(term::paint(fmt::format("✓ Detected {} objects", detections.size()), Style::BrightGreenBold));
    out_line(time_line(elapsed));
    out_line("");
    for (size_t i = 0; i < detections.size(); ++i) {
        const Detection& d = detections[i];
        // Objects are numbered from 1, so index 0 is shown as "Object 1".
        out_line(fmt::format("  Object {}:", i + 1));
        out_line(fmt::format("    Class:      {}", d.class_name));
        // Confidence is a fraction: 0.873 is shown as 87.3%.
        out_line(fmt::format("    Confidence: {:.1f}%", d.confidence * 100.0f));
        // Horizontal values are scaled by the width and vertical ones by the height. In a
        // 1920x1080 image, x = 0.25 becomes 480 and y = 0.5 becomes 540.
        out_line(fmt::format("    Bounding Box: x={}, y={}, w={}, h={} (pixels)",
                             to_pixels(d.bbox.x, image.width()), to_pixels(d.bbox.y, image.height()),
                             to_pixels(d.bbox.width, image.width()),
                             to_pixels(d.bbox.height, image.height())));
    }
    return {};
}

namespace {

struct AiUpscaleArgs {
    fs::path input;
    fs::path output;
    // The starting value matters, since the description below lists scale as defaulted, not
    // required.
    std::uint32_t scale = 2;
};
struct AiBlurArgs {
    fs::path input;
    fs::path output;
    float strength = 20.0f;
};
struct AiRemoveBackgroundArgs {
    fs::path input;
    fs::path output;
};
struct AiDetectArgs {
    fs::path input;
    std::string output = "text";
};

// Ties each option to a struct member through a member pointer. The overloads differ only in the
// struct they describe, so a new subcommand needs its own struct and its own overload.
void tarnwick_describe(rec::Fields<AiUpscaleArgs>& f) {
    using A = AiUpscaleArgs;
    f.name("AiUpscaleArgs");
    f.required("input", &A::input).positional().help("Input image path");
    f.required("output", &A::output).positional().help("Output image path");
    f.defaulted("scale", &A::scale).short_name('s').help("Upscale factor (2 or 4)");
}
void tarnwick_describe(rec::Fields<AiBlurArgs>& f) {
    using A = AiBlurArgs;
    f.name("AiBlurArgs");
    f.required("input", &A::input).positional().help("Input image path");
    f.required("output", &A::output).positional().help("Output image path");
    // The letter s also stands for scale in ai-upscale. The two do not clash, because each command
    // has its own argument struct.
    f.defaulted("strength", &A::strength).short_name('s').help("Blur strength (sigma)");
}
void tarnwick_describe(rec::Fields<AiRemoveBackgroundArgs>& f) {
    using A = AiRemoveBackgroundArgs;
    f.name("AiRemoveBackgroundArgs");
    f.required("input", &A::input).positional().help("Input image path");
    f.required("output", &A::output).positional().help("Output image path (must be PNG for transparency)");
}
void tarnwick_describe(rec::Fields<AiDetectArgs>& f) {
    using A = AiDetectArgs;
    f.name("AiDetectArgs");
    f.required("input", &A::input).positional().help("Input image path");
    // Unlike in the other three commands, output is an option here and not a positional path.
    f.defaulted("output", &A::output).short_name('o').help("Output format (json, text)");
}

// Joins the pieces of one subcommand: the struct to parse into, the name and help text, and a
// handler that takes only the quiet flag from the global ones.
CommandSpec ai_upscale_command() {
    return command<AiUpscaleArgs>("ai-upscale", "AI upscale image (2x or 4x)",
                                  [](const AiUpscaleArgs& a, const GlobalFlags& g) {
                                      return run_ai_upscale(a.input, a.output, a.scale, g.quiet);
                                  });
}

CommandSpec ai_blur_command() {
    return command<AiBlurArgs>("ai-blur", "AI blur background (portrait mode effect)",
                               [](const AiBlurArgs& a, const GlobalFlags& g) {
                                   return run_ai_blur(a.input, a.output, a.strength, g.quiet);
                               });
}

CommandSpec ai_remove_background_command() {
    return command<AiRemoveBackgroundArgs>("ai-remove-background", "AI remove background (make transparent)",
                                           [](const AiRemoveBackgroundArgs& a, const GlobalFlags& g) {
                                               return run_ai_remove_background(a.input, a.output, g.quiet);
                                           });
}

CommandSpec ai_detect_command() {
    return command<AiDetectArgs>("ai-detect", "YOLOX-S object detection",
                                 [](const AiDetectArgs& a, const GlobalFlags& g) {
                                     return run_ai_detect(a.input, a.output, g.quiet);
                                 });
}

}  // namespace

// The command functions sit in an unnamed namespace and cannot be named from another source file,
// so these lines have to stay in this one, below their definitions.
TWK_CLI_COMMAND(order::ai_upscale, ai_upscale_command);
TWK_CLI_COMMAND(order::ai_blur, ai_blur_command);
TWK_CLI_COMMAND(order::ai_remove_background, ai_remove_background_command);
TWK_CLI_COMMAND(order::ai_detect, ai_detect_command);

}  // namespace tarnwick::cli
