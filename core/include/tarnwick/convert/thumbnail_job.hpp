#pragma once
// A thumbnail file made from an image file, as the command line and the desktop program
// ask for one: the request's options over the user's settings, an optional AI upscale and
// watermark, the crop (a smart crop on detected objects), and the encoded result written
// atomically. The AI steps come in through ThumbnailAi, so that this module does not
// depend on the model code (tarnwick/ai/thumbnail_ai.hpp gives the model-backed ones).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/image/detection.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick {

// "scale", "center", "smart", "face", "fill" and "pad", in any letter case.
Result<CropMode> parse_crop_mode(std::string_view text);
// "RRGGBB" after any number of leading "#".
Result<Rgb8> parse_fill_color(std::string_view text);
// A watermark anchor name in any letter case, with or without its hyphen ("TopLeft").
Result<WatermarkAnchor> parse_thumbnail_anchor(std::string_view text);

// Focus names: split at commas, trimmed, lower-cased; empty names are kept.
std::vector<std::string> parse_focus_classes(std::string_view text);
// A class matches when it contains one of the names (so an empty name matches every class).
bool class_matches_focus(std::string_view class_name, const std::vector<std::string>& names);
std::vector<Detection> retain_focus_matches(std::vector<Detection> detections,
                                            const std::vector<std::string>& names);
// The names as a list in messages: ["person", "car"].
std::string focus_list_text(const std::vector<std::string>& names);

inline constexpr std::uint32_t kThumbnailSizePresets[] = {32, 64, 128, 256, 512, 1024};

// Everything a caller may ask of one thumbnail. An unset option takes the user's setting.
struct ThumbnailRequest {
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<std::uint32_t> size;    // one of kThumbnailSizePresets (a square)
    std::optional<std::uint32_t> width;   // width and height together: a custom box
    std::optional<std::uint32_t> height;
    std::optional<std::string> crop;      // parse_crop_mode
    std::optional<std::string> format;    // "png", "jpg"/"jpeg" or "webp"
    std::optional<std::uint8_t> quality;
    std::optional<std::filesystem::path> watermark;
    std::string wm_position = std::string(kDefaultWatermarkPosition);  // parse_thumbnail_anchor
    std::uint8_t wm_opacity = kDefaultWatermarkOpacity;
    std::uint8_t wm_scale = kDefaultWatermarkScale;
    std::optional<std::string> fill_color;     // Fill mode only: parse_fill_color; white when unset
    std::optional<std::uint8_t> ai_upscale;    // 2 or 4
    std::optional<bool> detect_objects;        // smart crop on detected objects
    std::optional<std::string> focus_on;       // comma-separated class names
    std::optional<float> confidence;
    std::optional<bool> require_focus;         // fail instead of a centre crop without a match
};

// The options that the settings supply when the request leaves them unset, settled.
struct ThumbnailOptions {
    std::string crop;
    std::string format;
    std::uint8_t quality = 0;
    bool detect_objects = false;
    std::optional<std::string> focus_on;  // the settings' list joined with ","; unset when empty
    float confidence = 0.0f;
    bool require_focus = false;
};
ThumbnailOptions settle_thumbnail_options(const ThumbnailRequest& request, const TarnwickSettings& settings);

// The box: width and height when both are given, else the size preset, else the settings'
// size. Errors: "Width and height must be greater than 0", "Invalid size preset: {} ...".
struct ThumbnailBox {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Result<ThumbnailBox> settle_thumbnail_box(const ThumbnailRequest& request, const TarnwickSettings& settings);

// The AI steps a thumbnail may use; a step left empty fails when it is needed.
struct ThumbnailAi {
    // Every object the detector finds (before any confidence or focus filtering here).
    std::function<Result<std::vector<Detection>>(const img::Image&, float confidence)> detect_objects;
    std::function<Result<img::Image>(const img::Image&, std::uint8_t factor)> upscale;
};

// How a caller hears about a run: diagnostic events under `event_target`, and lines meant
// for the user (such as the fallback to a centre crop) through `notice`.
struct ThumbnailRun {
    std::string event_target = "tarnwick_core::thumbnail";
    std::function<void(const std::string&)> notice;
    ThumbnailAi ai;
};

// The objects that steer a smart crop: those at `confidence` or above, narrowed to the focus
// classes when there are any. No match with `require_focus`: an error; without it the list
// is empty (a centre crop) and the run's notice says so.
Result<std::vector<Detection>> smart_crop_detect(const img::Image& image, const std::optional<std::string>& focus,
                                                 float confidence, bool require_focus, const ThumbnailRun& run);

// Encodes in `format` ("png", "jpg"/"jpeg", "webp"; anything else is refused) and writes
// `output` atomically, creating its folder.
Status save_thumbnail_image(const std::filesystem::path& output, const img::Image& image, std::string_view format,
                            std::uint8_t quality);

// The whole run; the size of the written thumbnail.
Result<ThumbnailBox> make_thumbnail_file(const ThumbnailRequest& request, const TarnwickSettings& settings,
                                         const ThumbnailRun& run);

}  // namespace tarnwick
