#pragma once
// The user settings record and its file in the per-user folder (app_data_dir, paths.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

// ---------------------------------------------------------------------------------------------
// The settings record. Member initialisers are the values of a new installation; every key
// may be missing from the file and then takes that value. Integer widths are the only range
// checks: any quality 0-255 and any position or crop-mode text is held.

struct ThumbnailSettings {
    uint32_t size = 256;
    std::string crop_mode = "scale";
    std::optional<std::string> fill_color;  // RRGGBB
    bool detect_objects = false;
    std::vector<std::string> focus_on;
    float confidence = 0.5f;
    bool require_focus = false;

    bool operator==(const ThumbnailSettings&) const = default;
};
void tarnwick_describe(rec::Fields<ThumbnailSettings>& f);

struct WatermarkSettings {
    bool enabled = false;
    std::optional<std::filesystem::path> image_path;
    std::string position = std::string(kDefaultWatermarkPosition);
    uint8_t opacity = kPresetWatermarkOpacity;  // percent
    uint8_t scale = kPresetWatermarkScale;      // percent

    bool operator==(const WatermarkSettings&) const = default;
};
void tarnwick_describe(rec::Fields<WatermarkSettings>& f);

struct OutputSettings {
    std::string format = "webp";
    uint8_t quality = kDefaultQuality;
    bool preserve_exif = false;
    std::optional<std::filesystem::path> custom_output_dir;
    bool use_custom_output_dir = false;

    bool operator==(const OutputSettings&) const = default;
};
void tarnwick_describe(rec::Fields<OutputSettings>& f);

struct AiSettings {
    bool enabled = false;
    std::optional<uint8_t> upscale_factor;
    bool blur_background = false;
    float blur_strength = kDefaultBackgroundBlurStrength;
    bool remove_background = false;
    std::optional<float> background_removal_threshold;
    bool privacy_blur = false;
    float privacy_blur_strength = kDefaultPrivacyBlurStrength;
    std::optional<float> face_confidence;
    bool smart_crop = false;
    float detection_confidence = 0.25f;
    float detection_overlap_tolerance = 0.45f;
    bool detection_mirror_scan = false;
    bool detection_large_image_scan = false;

    bool operator==(const AiSettings&) const = default;
};
void tarnwick_describe(rec::Fields<AiSettings>& f);

struct TarnwickSettings {
    ThumbnailSettings thumbnail;
    WatermarkSettings watermark;
    OutputSettings output;
    AiSettings ai;
    std::optional<std::filesystem::path> jobs_dir;  // none: "batch_jobs" in the per-user folder
    std::optional<std::string> target_cli_os;       // kept and written back, never interpreted
    bool has_seen_onboarding = false;

    bool operator==(const TarnwickSettings&) const = default;
};
void tarnwick_describe(rec::Fields<TarnwickSettings>& f);

// The settings of a new installation.
TarnwickSettings default_settings();

// The record from JSON text (the reader's message with line and column on failure).
Result<TarnwickSettings> parse_settings_json(std::string_view text);
// The record as pretty JSON (two spaces, every key, no final line break). Fails only for a
// non-finite float or a path that is not valid UTF-8.
Result<std::string> settings_to_json(const TarnwickSettings& settings);

// ---------------------------------------------------------------------------------------------
// The settings file. Every step is reported on standard error in lines beginning
// "[Settings] ".

// app_data_dir() / "settings.json"; None when there is no per-user folder. Runs the migration.
std::optional<std::filesystem::path> settings_path();

// The per-user settings file when it exists (its errors are returned, no other place is
// tried); else "tarnwick-settings.json" in the working folder when it exists; else the
// settings of a new installation. Never writes anything.
Result<TarnwickSettings> load_settings();
// load_settings(), or the settings of a new installation when the file cannot be read.
TarnwickSettings load_settings_or_default();

// Reads one settings file. Errors: "Failed to read settings file: {path}" (also for text that
// is not UTF-8) or "Failed to parse settings file: {path}", with the cause below.
Result<TarnwickSettings> read_settings_file(const std::filesystem::path& path);

// Saves to settings_path(); "Failed to determine config directory" when there is none.
Status save_settings(const TarnwickSettings& settings);

// Saves atomically: the text goes to "<path with extension json.tmp>" beside the target
// (created afresh, never through a link), is flushed to disk, then renamed over the target.
// A reader sees the old file or the new one, whole. Saves within one process are serialised.
Status save_settings_to(const TarnwickSettings& settings, const std::filesystem::path& path);

}  // namespace tarnwick
