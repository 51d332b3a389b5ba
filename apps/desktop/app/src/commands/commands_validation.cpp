/*
 * Judges conversion settings and pipeline configurations before any work is done, and predicts the
 * stages of a pipeline run. validate_conversion_settings compares a request with the capabilities
 * of its format. build_pipeline_stages turns a configuration into an ordered list with time
 * estimates, and check_pipeline_config sums that same list while collecting its findings. Both
 * pipeline commands pass kPipelineModels, so the preview and the total describe the same stages.
 * In either report only errors or conflicts make the result invalid; warnings and suggestions do
 * not.
 */
#include "commands/commands_validation.hpp"

#include <fmt/format.h>

#include "commands/commands_formats.hpp"
#include "dispatch.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/formats.hpp"

namespace tarnwick::desktop {

Result<ValidationResult> validate_conversion_settings(const ConversionSettingsCheck& check) {
    // A name that cannot be resolved leaves the function here with an Error; every later finding
    // is reported inside a successful ValidationResult instead.
    TRY_ASSIGN(const FormatCapabilities* caps, capabilities_by_name(check.format));
    ValidationResult r;
    // A format that cannot be written ends the check at once, so the caller gets this one error
    // without warnings or suggestions about settings that could not be used anyway.
    if (auto e = capability_error(*caps, FormatOperation::Write)) {
        r.valid = false;
        r.errors.push_back(*e);
        return r;
    }
    // Only the preserve mode asks for transparency in the output; an absent mode or a different
    // one skips this block.
    if (check.transparency_mode && *check.transparency_mode == TransparencyMode::preserve()) {
        if (auto w = capability_error(*caps, FormatOperation::Transparency)) {
            r.warnings.push_back(*w);
            std::string names;
            // Gathers the formats that can be both written and transparent, in the order of
            // kAllImageFormats. A format without a capability entry is passed over, which also
            // keeps the null pointer from being read.
            for (ImageFormat f : kAllImageFormats) {
                const FormatCapabilities* c = find_format_capabilities(f);
                if (!c || !c->can_write || !c->supports_transparency) continue;
                if (!names.empty()) names += ", ";
                names += display_name(f);
            }
            r.suggestions.push_back(fmt::format("Consider using {} for transparency support", names));
        }
    }
    // Only a value that differs from the default counts as a wish of the user, so a format without
    // a quality setting gives no warning when the default is sent along.
    if (check.quality != kDefaultQuality)
        if (auto w = capability_error(*caps, FormatOperation::Quality)) r.warnings.push_back(*w);
    // A watermark or resize the format cannot take is an error and makes the settings invalid;
    // unsupported quality, transparency or EXIF is only a warning.
    if (check.has_watermark)
        if (auto e = capability_error(*caps, FormatOperation::Watermark)) r.errors.push_back(*e);
    // One bound is enough to count as a resize. Each bound is then compared alone, and the maximum
    // itself is allowed: with a limit of 1000, a width of 1000 passes and 1001 is an error. Both
    // sides too large give two errors.
    if (check.max_width || check.max_height) {
        if (auto e = capability_error(*caps, FormatOperation::Resize)) r.errors.push_back(*e);
        if (caps->max_dimensions) {
            const auto [mw, mh] = *caps->max_dimensions;
            if (check.max_width && *check.max_width > mw)
                r.errors.push_back(fmt::format("Width {} exceeds {} format maximum of {}", *check.max_width, check.format, mw));
            if (check.max_height && *check.max_height > mh)
                r.errors.push_back(
                    fmt::format("Height {} exceeds {} format maximum of {}", *check.max_height, check.format, mh));
        }
    }
    if (check.preserve_exif)
        if (auto w = capability_error(*caps, FormatOperation::Exif)) r.warnings.push_back(*w);

    if (!r.warnings.empty() || !r.errors.empty()) {
        // Chosen from the request, not from what was found: keeping EXIF comes first, then the
        // absence of a transparency mode. A request with EXIF and no mode names PNG, one with
        // neither names JPEG, and one with a mode but no EXIF names WebP. The suggestion is
        // dropped when the format is already the named one.
        const ImageFormat named = check.preserve_exif        ? ImageFormat::Png
                                  : !check.transparency_mode ? ImageFormat::Jpeg
                                                             : ImageFormat::WebP;
        if (caps->format != named)
            r.suggestions.push_back(fmt::format("Consider using {} format for better compatibility with your settings",
                                                display_name(named)));
    }
    r.valid = r.errors.empty();
    return r;
}

// The order of the blocks is the order of the stages shown to the user. Switched-off features add
// no stage, and the times are fixed estimates that do not depend on image size.
std::vector<PipelineStage> build_pipeline_stages(const PipelineConfig& c, const PipelineModels& models) {
    std::vector<PipelineStage> stages;
    auto add = [&](std::string name, std::vector<std::string> ops, uint64_t ms, bool gpu,
                   std::optional<std::string> model) {
        PipelineStage s;
        // Numbered from the current length, so stages left out leave no gap. At most eight stages
        // can be added, which fits the narrow type easily.
        s.stage_number = static_cast<uint8_t>(stages.size() + 1);
        s.stage_name = std::move(name);
        s.operations = std::move(ops);
        s.estimated_time_ms = ms;
        s.requires_gpu = gpu;
        s.model_required = std::move(model);
        stages.push_back(std::move(s));
    };
    const bool background = c.background_effect != BackgroundEffect::None;

    if (c.ai_upscale_enabled) {
        // Factor 4 takes 5000 and 8 takes 12000; every other factor, 2 included, falls through to
        // 2000.
        const uint64_t ms = c.ai_upscale_factor == 4 ? 5000 : c.ai_upscale_factor == 8 ? 12000 : 2000;
        add("AI Preprocessing", {fmt::format("AI Upscale {}x", c.ai_upscale_factor)}, ms, true, std::nullopt);
    }
    // One detection stage serves all features that use it, so its 150 ms are counted once. Smart
    // crop and privacy blur ask for it whatever models are present, whereas a background effect
    // adds it only when yolox_s is set.
    if (c.smart_crop_enabled || c.privacy_blur_enabled || (background && models.yolox_s)) {
        std::vector<std::string> ops = {"Detect objects (YOLOX-S)"};
        if (c.smart_crop_enabled) ops.emplace_back("Analyze composition");
        add("AI Object Detection", std::move(ops), 150, true, std::string("YOLOX-S"));
    }
    if (background) {
        // MODNet is preferred when both models are present and is estimated at 200 ms, otherwise
        // 400. With neither, the stage is still listed, with the text "None" as its model;
        // check_pipeline_config reports that case as a conflict.
        const std::string model = models.modnet ? "MODNet" : models.u2net ? "U2-Net" : "None";
        add("AI Segmentation", {fmt::format("Generate foreground mask ({})", model)}, model == "MODNet" ? 200 : 400,
            true, model);
        // BackgroundEffect::None cannot get here because of the test above, so the default branch
        // stands for the remaining effects, which replace the background.
        switch (c.background_effect) {
            case BackgroundEffect::Blur:
                add("AI Background Processing",
                    {fmt::format("Apply background blur (sigma {})", format_float(c.background_blur_strength, FloatStyle::Plain))},
                    300, false, std::nullopt);
                break;
            case BackgroundEffect::Remove:
                add("AI Background Processing", {"Remove background (transparent)"}, 100, false, std::nullopt);
                break;
            default:
                add("AI Background Processing", {"Replace background"}, 150, false, std::nullopt);
                break;
        }
    }
    if (c.privacy_blur_enabled) add("Privacy Protection", {"Blur detected faces/plates"}, 100, false, std::nullopt);
    {
        // The operations are collected first because they share one stage of 50 ms, however many
        // there are; an empty list adds no stage. A bound that is not set is printed as 0, so a
        // width of 800 alone reads "Resize to max 800x0".
        std::vector<std::string> ops;
        if (c.smart_crop_enabled) ops.emplace_back("Smart crop to detected subjects");
        if (c.resize_max_width || c.resize_max_height)
            ops.push_back(fmt::format("Resize to max {}x{}", c.resize_max_width.value_or(0), c.resize_max_height.value_or(0)));
        if (c.auto_rotate) ops.emplace_back("Auto-rotate from EXIF");
        if (!ops.empty()) add("Traditional Processing", std::move(ops), 50, false, std::nullopt);
    }
    if (c.watermark_enabled)
        add("Overlays",
            {fmt::format("Apply watermark ({}, {}% opacity)", enum_name(c.watermark_position),
                         c.watermark_opacity)},
            30, false, std::nullopt);
    // Added without a condition, so the list is never empty and the estimate never falls below 100
    // ms.
    add("Encoding",
        {c.preserve_exif ? "Preserve EXIF metadata" : "Strip EXIF metadata",
         fmt::format("Encode to {} (quality {})", to_upper_unicode(c.target_format), c.quality)},
        100, false, std::nullopt);
    return stages;
}

PipelineValidation check_pipeline_config(const PipelineConfig& c, const PipelineModels& models) {
    PipelineValidation v;
    if (c.ai_upscale_enabled && c.resize_max_width)
        v.warnings.push_back({WarningType::PerformanceImpact,
                              fmt::format("Upscaling by {}x then resizing to {} may be inefficient.", c.ai_upscale_factor,
                                          *c.resize_max_width)});
    if (c.background_effect != BackgroundEffect::None) {
        // Either model is enough. This is the only conflict raised here, and so the only finding
        // that makes a pipeline invalid.
        if (!models.u2net && !models.modnet)
            v.conflicts.push_back({ConflictType::MissingModel, "Background operations require U2-Net or MODNet model.",
                                   "Download segmentation models or disable background effects."});
        // Lower-cased so that "JPG" or "Jpeg" is recognised as well; the configuration itself
        // keeps its spelling.
        const std::string fmt_lower = to_lower_unicode(c.target_format);
        if (c.background_effect == BackgroundEffect::Remove && (fmt_lower == "jpg" || fmt_lower == "jpeg"))
            v.warnings.push_back({WarningType::QualityLoss, "Background removal with JPG format will lose transparency."});
        // The 150 equals the estimate of the single detection stage in build_pipeline_stages; keep
        // the two numbers alike when changing one.
        if (c.smart_crop_enabled)
            v.optimizations.push_back({"Detection results will be reused for both background effect and smart crop.", 150});
    }
    // Rebuilds the stages so that the total cannot drift from the preview. Background blur alone
    // with MODNet and without yolox_s gives 200 + 300 + 100 = 600 ms; with yolox_s the detection
    // stage raises it to 750.
    for (const auto& s : build_pipeline_stages(c, models)) v.total_estimated_time_ms += s.estimated_time_ms;
    v.is_valid = v.conflicts.empty();
    return v;
}

namespace {

// The settings of one conversion as the page checks them; the watermark is read for its form
// only, as the check asks just whether there is one.
struct ConversionSettingsArgs {
    std::string format;
    uint8_t quality = kDefaultQuality;
    std::optional<uint32_t> max_width, max_height;
    std::optional<TransparencyMode> transparency_mode;
    std::optional<WatermarkConfig> watermark;
    bool preserve_exif = false;
};
// Both bounds, the transparency mode and the watermark may be absent, and absence has meaning: the
// check then treats that feature as not requested.
void tarnwick_describe(rec::Fields<ConversionSettingsArgs>& f) {
    using T = ConversionSettingsArgs;
    f.name("ConversionSettingsArgs")
        .required("format", &T::format)
        .required("quality", &T::quality)
        .optional("maxWidth", &T::max_width)
        .optional("maxHeight", &T::max_height)
        .optional("transparencyMode", &T::transparency_mode)
        .optional("watermark", &T::watermark)
        .required("preserveExif", &T::preserve_exif);
}

struct PipelineArgs {
    PipelineConfig config;
};
void tarnwick_describe(rec::Fields<PipelineArgs>& f) { f.name("PipelineArgs").required("config", &PipelineArgs::config); }

}  // namespace

void register_validation_commands(CommandTable& table) {
    table.add("validate_conversion_settings", CommandKind::Sync, [](CommandContext&, ConversionSettingsArgs a) {
        // The watermark shrinks to a yes or no here. Designated initialisers must follow the
        // member order of ConversionSettingsCheck, so reordering that struct means reordering this
        // list.
        return validate_conversion_settings({.format = std::move(a.format),
                                             .quality = a.quality,
                                             .max_width = a.max_width,
                                             .max_height = a.max_height,
                                             .transparency_mode = std::move(a.transparency_mode),
                                             .has_watermark = a.watermark.has_value(),
                                             .preserve_exif = a.preserve_exif});
    });
    // Returns the stages even for a configuration that validate_pipeline would call invalid; the
    // preview does no checking of its own.
    table.add("get_pipeline_preview", CommandKind::Sync,
              [](CommandContext&, PipelineArgs a) -> Result<std::vector<PipelineStage>> {
                  return build_pipeline_stages(a.config, kPipelineModels);
              });
    table.add("validate_pipeline", CommandKind::Sync, [](CommandContext&, PipelineArgs a) -> Result<PipelineValidation> {
        return check_pipeline_config(a.config, kPipelineModels);
    });
}

}  // namespace tarnwick::desktop
