/*
 * Tells the record reader the key names, their order and which keys may be absent for the
 * arguments the page sends. Each function fills the rec::Fields it is handed, and the order of its
 * calls is also the order of the elements in the array form, so moving a line changes what an
 * array means. The descriptions nest: a batch holds items, and an item holds an icon set and
 * possibly a thumbnail request.
 */
#include "records/argument_records.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {

// Position counts for array callers: background_replace_color is element 5 and preserve_exif
// element 18, so a key added in the middle shifts the later ones. Keys are not checked against
// each other: watermark_enabled may be true with no watermark_path.
void tarnwick_describe(rec::Fields<PipelineConfig>& f) {
    using T = PipelineConfig;
    f.name("PipelineConfig")
        .required("ai_upscale_enabled", &T::ai_upscale_enabled)
        .required("ai_upscale_factor", &T::ai_upscale_factor)
        .required("background_effect", &T::background_effect)
        .required("background_blur_strength", &T::background_blur_strength)
        .optional("background_replace_color", &T::background_replace_color)
        .required("smart_crop_enabled", &T::smart_crop_enabled)
        .required("privacy_blur_enabled", &T::privacy_blur_enabled)
        .optional("resize_max_width", &T::resize_max_width)
        .optional("resize_max_height", &T::resize_max_height)
        .required("auto_rotate", &T::auto_rotate)
        .required("watermark_enabled", &T::watermark_enabled)
        .optional("watermark_path", &T::watermark_path)
        .required("watermark_position", &T::watermark_position)
        .required("watermark_opacity", &T::watermark_opacity)
        .required("watermark_scale", &T::watermark_scale)
        .required("target_format", &T::target_format)
        .required("quality", &T::quality)
        .required("preserve_exif", &T::preserve_exif);
}

// As an object, the two required keys are enough and leave the three optionals empty; as an array
// the same call is [null, null, null, true, false].
void tarnwick_describe(rec::Fields<AIConfig>& f) {
    using T = AIConfig;
    f.name("AIConfig")
        .optional("upscale_factor", &T::upscale_factor)
        .optional("background_effect", &T::background_effect)
        .optional("blur_strength", &T::blur_strength)
        .required("smart_crop", &T::smart_crop)
        .required("privacy_blur", &T::privacy_blur);
}

// A batch item may omit thumbnail_config, but once it gives one, all five keys are needed, even
// with enabled false.
void tarnwick_describe(rec::Fields<UIThumbnailConfig>& f) {
    using T = UIThumbnailConfig;
    f.name("UIThumbnailConfig")
        .required("enabled", &T::enabled)
        .required("max_width", &T::max_width)
        .required("max_height", &T::max_height)
        .required("use_smart_focus", &T::use_smart_focus)
        .required("focus_object_classes", &T::focus_object_classes);
}

// [true, [16, 32]] reads as enabled with two sizes and an empty transparency_mode.
void tarnwick_describe(rec::Fields<IconGenerationConfigFrontend>& f) {
    using T = IconGenerationConfigFrontend;
    f.name("IconGenerationConfigFrontend")
        .defaulted("enabled", &T::enabled)
        .defaulted("sizes", &T::sizes)
        .defaulted("transparency_mode", &T::transparency_mode);
}

// Required keys, optional ones without a default (their array element must be there, null for
// none) and defaulted ones (absent key and missing trailing element alike take the default).
void tarnwick_describe(rec::Fields<BatchItem>& f) {
    using T = BatchItem;
    // watermark, the 12th key, is the last one without a default, so the shortest accepted array
    // has 12 elements. Defaulted keys before it, such as target_width at 7, still need their
    // element to keep later positions right.
    f.name("BatchItem")
        .required("input_path", &T::input_path)
        .required("output_path", &T::output_path)
        .required("target_formats", &T::target_formats)
        .required("quality", &T::quality)
        .optional("max_width", &T::max_width)
        .optional("max_height", &T::max_height)
        .defaulted("target_width", &T::target_width)
        .defaulted("target_height", &T::target_height)
        .required("preserve_exif", &T::preserve_exif)
        .required("auto_rotate", &T::auto_rotate)
        .defaulted("transparency_mode", &T::transparency_mode)
        .optional("watermark", &T::watermark)
        .defaulted("ai_upscale", &T::ai_upscale)
        .defaulted("ai_upscale_factor", &T::ai_upscale_factor)
        .defaulted("ai_background_effect", &T::ai_background_effect)
        .defaulted("ai_blur_strength", &T::ai_blur_strength)
        .defaulted("ai_smart_crop", &T::ai_smart_crop)
        .defaulted("ai_privacy_blur", &T::ai_privacy_blur)
        .defaulted("ai_privacy_blur_strength", &T::ai_privacy_blur_strength)
        .defaulted("ai_face_confidence", &T::ai_face_confidence)
        .defaulted("ai_background_removal_threshold", &T::ai_background_removal_threshold)
        .defaulted("icon_generation", &T::icon_generation)
        .defaulted("thumbnail_config", &T::thumbnail_config);
}

// With no default for items, {} is an error and not an empty batch.
void tarnwick_describe(rec::Fields<BatchItems>& f) { f.name("BatchItems").required("items", &BatchItems::items); }

}  // namespace tarnwick::desktop
