#pragma once
// Records the page sends as command arguments and the back end only reads: the composed AI
// pipeline, one call's AI steps, a thumbnail request, an icon set, and one batch entry.

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/record/fwd.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::desktop {

// The pipeline's own watermark anchor (Pascal case; not the core's kebab-case anchor).
enum class WatermarkPosition { TopLeft, TopRight, BottomLeft, BottomRight, Center };
inline constexpr auto kWatermarkPositionTable = make_enum_table<WatermarkPosition>(
    "WatermarkPosition", {{WatermarkPosition::TopLeft, "TopLeft"},
                          {WatermarkPosition::TopRight, "TopRight"},
                          {WatermarkPosition::BottomLeft, "BottomLeft"},
                          {WatermarkPosition::BottomRight, "BottomRight"},
                          {WatermarkPosition::Center, "Center"}});
constexpr const auto& tarnwick_enum(WatermarkPosition) { return kWatermarkPositionTable; }

enum class BackgroundEffect { None, Blur, Remove, Replace };
inline constexpr auto kBackgroundEffectTable = make_enum_table<BackgroundEffect>(
    "BackgroundEffect", {{BackgroundEffect::None, "None"},
                         {BackgroundEffect::Blur, "Blur"},
                         {BackgroundEffect::Remove, "Remove"},
                         {BackgroundEffect::Replace, "Replace"}});
constexpr const auto& tarnwick_enum(BackgroundEffect) { return kBackgroundEffectTable; }

// An AI and conversion pipeline composed in the page (validate_pipeline, get_pipeline_preview).
// Every key but the four optional ones is required; the array form needs all 18 elements.
struct PipelineConfig {
    bool ai_upscale_enabled = false;
    uint8_t ai_upscale_factor = 0;
    BackgroundEffect background_effect = BackgroundEffect::None;
    float background_blur_strength = 0;
    std::optional<std::array<uint8_t, 3>> background_replace_color;  // red, green, blue
    bool smart_crop_enabled = false;
    bool privacy_blur_enabled = false;
    std::optional<uint32_t> resize_max_width;
    std::optional<uint32_t> resize_max_height;
    bool auto_rotate = false;
    bool watermark_enabled = false;
    std::optional<std::string> watermark_path;
    WatermarkPosition watermark_position = WatermarkPosition::BottomRight;
    uint8_t watermark_opacity = 0;
    uint8_t watermark_scale = 0;
    std::string target_format;
    uint8_t quality = 0;
    bool preserve_exif = false;
    bool operator==(const PipelineConfig&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineConfig>& f);

// The AI steps of one convert_single_image_with_ai call.
struct AIConfig {
    std::optional<uint8_t> upscale_factor;
    std::optional<std::string> background_effect;
    std::optional<float> blur_strength;
    bool smart_crop = false;
    bool privacy_blur = false;
    bool operator==(const AIConfig&) const = default;
};
void tarnwick_describe(rec::Fields<AIConfig>& f);

// A thumbnail of a converted image; every key required.
struct UIThumbnailConfig {
    bool enabled = false;
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    bool use_smart_focus = false;
    std::vector<std::string> focus_object_classes;
    bool operator==(const UIThumbnailConfig&) const = default;
};
void tarnwick_describe(rec::Fields<UIThumbnailConfig>& f);

// A set of square icons; every key has a default, so {} and [] give "no icons".
struct IconGenerationConfigFrontend {
    bool enabled = false;
    std::vector<uint32_t> sizes;
    std::string transparency_mode;  // matched by the batch engine; empty or unknown: preserve
    bool operator==(const IconGenerationConfigFrontend&) const = default;
};
void tarnwick_describe(rec::Fields<IconGenerationConfigFrontend>& f);

// One entry of a desktop batch. The reader checks kinds and widths only; the batch engine
// judges the values.
struct BatchItem {
    std::string input_path;
    std::string output_path;
    std::vector<std::string> target_formats;
    uint8_t quality = 0;
    std::optional<uint32_t> max_width;
    std::optional<uint32_t> max_height;
    std::optional<uint32_t> target_width;
    std::optional<uint32_t> target_height;
    bool preserve_exif = false;
    bool auto_rotate = false;
    TransparencyMode transparency_mode = TransparencyMode::preserve();
    std::optional<WatermarkConfig> watermark;
    bool ai_upscale = false;
    uint8_t ai_upscale_factor = kDefaultUpscaleFactor;
    std::string ai_background_effect;
    float ai_blur_strength = kDefaultBackgroundBlurStrength;
    bool ai_smart_crop = false;
    bool ai_privacy_blur = false;
    float ai_privacy_blur_strength = kDefaultPrivacyBlurStrength;
    std::optional<float> ai_face_confidence;
    std::optional<float> ai_background_removal_threshold;
    IconGenerationConfigFrontend icon_generation;
    std::optional<UIThumbnailConfig> thumbnail_config;
    bool operator==(const BatchItem&) const = default;
};
void tarnwick_describe(rec::Fields<BatchItem>& f);

// The arguments of the batch conversions (convert_batch_images, convert_files_with_progress).
struct BatchItems {
    std::vector<BatchItem> items;
};
void tarnwick_describe(rec::Fields<BatchItems>& f);

}  // namespace tarnwick::desktop
