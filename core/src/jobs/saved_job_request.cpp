/*
 * Builds the request for processing a file from saved job settings. The desktop runner takes over
 * the saved auto-rotate and watermark settings; another runner gets auto-rotation switched on and
 * keeps the request's own watermark default.
 */
#include "tarnwick/jobs/saved_job_request.hpp"

namespace tarnwick {

ProcessFileRequest saved_job_request(const JobSettings& s, SavedJobRunner runner) {
    const bool desktop = runner == SavedJobRunner::Desktop;
    ProcessFileRequest r;
    ConversionConfig& c = r.conversion;
    c.quality = s.quality;
    c.max_width = s.max_width;
    c.max_height = s.max_height;
    if (s.enable_target_resize) c.target_width = s.target_resize_width;
    c.preserve_exif = s.preserve_exif;
    c.auto_rotate = desktop ? s.auto_rotate : true;
    c.transparency_mode = s.transparency_mode;
    if (desktop) c.watermark = s.watermark;

    AiSteps& a = r.ai;
    // A saved factor of 3 is dropped for the desktop, which leaves upscale_factor at its default,
    // but passed on for another runner.
    if (s.ai_upscale_enabled && (!desktop || s.ai_upscale_factor == 2 || s.ai_upscale_factor == 4))
        a.upscale_factor = s.ai_upscale_factor;
    a.upscale_only_when_enlarged = !desktop;
    a.background = background_effect_from_name(s.ai_background_effect);
    a.background_blur_strength = s.ai_blur_strength;
    a.background_removal_threshold = s.ai_background_removal_threshold;
    a.smart_crop = s.ai_smart_crop && !(desktop && s.generate_thumbnails);
    a.privacy_blur = s.ai_privacy_blur;
    a.privacy_blur_strength = s.ai_privacy_blur_strength;
    a.face_confidence = s.ai_face_confidence;
    return r;
}

}  // namespace tarnwick
