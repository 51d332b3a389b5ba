/*
 * Checks how stored job settings become a processing request for the command-line and desktop
 * runners. One fully populated settings object is the shared baseline: the first test converts it
 * for both runners and compares field by field, and the second changes one setting at a time and
 * checks both results. Differences between the runners are asserted on purpose, so a change that
 * makes them agree fails here.
 */
#include "tarnwick/jobs/saved_job_request.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Values are chosen to be recognisable in the request, so a dropped or swapped field shows up. The
// target height is left unset, which lets the tests see that a width alone is carried over without
// inventing a height.
JobSettings every_setting() {
    JobSettings s;
    s.quality = 55;
    s.max_width = 800;
    s.max_height = 600;
    s.enable_target_resize = true;
    s.target_resize_width = 640;
    s.preserve_exif = true;
    s.auto_rotate = false;
    s.transparency_mode = TransparencyMode::flatten_white();
    s.watermark = WatermarkConfig{"/wm.png", WatermarkAnchor::Center, 60, 25};
    s.ai_upscale_enabled = true;
    s.ai_upscale_factor = 4;
    s.ai_background_effect = "remove";
    s.ai_blur_strength = 7.5f;
    s.ai_background_removal_threshold = 0.4f;
    s.ai_smart_crop = true;
    s.ai_privacy_blur = true;
    s.ai_privacy_blur_strength = 12.0f;
    s.ai_face_confidence = 0.7f;
    return s;
}

// Both programs read a job's settings alike, except where each has always run a job its own
// way (rotation, watermark, smart crop beside thumbnails, the upscale factor and its skip).
TEST(SavedJobRequest, BothRunnersReadTheJobAlikeSaveTheirOwnWays) {
    for (const auto runner : {SavedJobRunner::CommandLine, SavedJobRunner::Desktop}) {
        const bool desktop = runner == SavedJobRunner::Desktop;
        const ProcessFileRequest r = saved_job_request(every_setting(), runner);
        const ConversionConfig& c = r.conversion;
        EXPECT_EQ(c.quality, 55);
        EXPECT_EQ(c.max_width, 800u);
        EXPECT_EQ(c.max_height, 600u);
        EXPECT_EQ(c.target_width, 640u);
        EXPECT_EQ(c.target_height, std::nullopt);
        EXPECT_TRUE(c.preserve_exif);
        EXPECT_EQ(c.transparency_mode, TransparencyMode::flatten_white());
        // The request is built from settings alone, so the input path, output path and target
        // formats stay empty.
        EXPECT_TRUE(c.input_path.empty() && c.output_path.empty() && c.target_formats.empty());
        // The baseline stores auto_rotate as false, yet the command-line request still has it
        // true; the desktop request ends up false, as stored.
        EXPECT_EQ(c.auto_rotate, !desktop);
        // Both conversions start from settings that hold a watermark, but only the desktop request
        // carries it.
        EXPECT_EQ(c.watermark.has_value(), desktop);
        EXPECT_EQ(r.ai.upscale_factor, 4u);
        EXPECT_EQ(r.ai.upscale_only_when_enlarged, !desktop);
        EXPECT_EQ(r.ai.background, BackgroundEffect::Remove);
        // Exact float comparison works here because the expected literal is the same one the
        // settings were given, with no arithmetic expected in between.
        EXPECT_EQ(r.ai.background_removal_threshold, 0.4f);
        EXPECT_TRUE(r.ai.smart_crop);
        EXPECT_TRUE(r.ai.privacy_blur);
        EXPECT_EQ(r.ai.privacy_blur_strength, 12.0f);
        EXPECT_EQ(r.ai.face_confidence, 0.7f);
    }
}

TEST(SavedJobRequest, SettingsThatTurnStepsOff) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        // Each check receives both requests, letting one case assert either agreement or a
        // difference.
        void (*change)(JobSettings&);
        void (*check)(const ProcessFileRequest& cli, const ProcessFileRequest& desktop);
    };
    const Case cases[] = {
        {"target size switched off", [](JobSettings& s) { s.enable_target_resize = false; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             EXPECT_EQ(cli.conversion.target_width, std::nullopt);
             EXPECT_EQ(desktop.conversion.target_width, std::nullopt);
         }},
        {"thumbnails beside a smart crop", [](JobSettings& s) { s.generate_thumbnails = true; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             EXPECT_TRUE(cli.ai.smart_crop);
             // Smart crop is on in the baseline and stays on for the command line; asking for
             // thumbnails turns it off for the desktop only.
             EXPECT_FALSE(desktop.ai.smart_crop);
         }},
        {"an upscale factor the model cannot take", [](JobSettings& s) { s.ai_upscale_factor = 3; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             // A factor of 3 passes through unchanged for the command line, while the desktop
             // request drops the upscale altogether rather than picking a nearby factor. The
             // baseline factor of 4 is kept by both.
             EXPECT_EQ(cli.ai.upscale_factor, 3u);
             EXPECT_EQ(desktop.ai.upscale_factor, std::nullopt);
         }},
        {"upscale switched off", [](JobSettings& s) { s.ai_upscale_enabled = false; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             EXPECT_EQ(cli.ai.upscale_factor, std::nullopt);
             EXPECT_EQ(desktop.ai.upscale_factor, std::nullopt);
         }},
        {"background effect by name, exactly", [](JobSettings& s) { s.ai_background_effect = "Blur"; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             // Effect names match case-sensitively: "Blur" selects no effect and raises no error,
             // whereas "blur" in the next case selects the blur.
             EXPECT_EQ(cli.ai.background, BackgroundEffect::None);
             EXPECT_EQ(desktop.ai.background, BackgroundEffect::None);
         }},
        {"background blur", [](JobSettings& s) { s.ai_background_effect = "blur"; },
         [](const ProcessFileRequest& cli, const ProcessFileRequest& desktop) {
             EXPECT_EQ(cli.ai.background, BackgroundEffect::Blur);
             EXPECT_EQ(desktop.ai.background_blur_strength, 7.5f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings are rebuilt for each case, so a change made by one row cannot leak into the
        // next.
        JobSettings s = every_setting();
        c.change(s);
        c.check(saved_job_request(s, SavedJobRunner::CommandLine), saved_job_request(s, SavedJobRunner::Desktop));
    }
}

}  // namespace
}  // namespace tarnwick
