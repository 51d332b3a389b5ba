// Conversion settings against a format's capabilities, and the pipeline preview.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "commands/commands_validation.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

const std::string kJpegTransparency =
    "JPEG format does not support transparency. Consider using PNG or WebP instead.";

// Walks through the findings one rule at a time: lost transparency, size limits, the quality
// setting, and which format is suggested. A finding is part of a successful reply, while a format
// nobody knows fails the call itself.
TEST(ValidateConversionSettings, FindingsAndSuggestions) {
    twk_test::TestBackend b;
    // Each call starts from the same PNG settings at quality 80, and args overrides or adds keys.
    // An empty pair of braces arrives as null JSON, which update() would throw on, hence the
    // check.
    auto call = [&](json args) {
        json base = {{"format", "png"}, {"quality", 80}, {"preserveExif", false}};
        if (!args.is_null()) base.update(args);
        auto r = b.call("validate_conversion_settings", base.dump());
        EXPECT_TRUE(r.ok) << r.text;
        return json::parse(r.text);
    };
    // Lost transparency is a warning only, so the settings still count as valid.
    json r = call({{"format", "jpg"}, {"transparencyMode", "preserve"}});
    EXPECT_EQ(r["valid"], true);
    EXPECT_EQ(r["warnings"], json({kJpegTransparency}));
    ASSERT_EQ(r["suggestions"].size(), 2u);
    EXPECT_THAT(r["suggestions"][0].get<std::string>(), ::testing::StartsWith("Consider using "));
    // The formats are looked up one by one, so neither their order nor the text between them is
    // fixed by this test.
    for (const char* name : {"PNG", "WebP", "TIFF", "GIF", "ICO"})
        EXPECT_NE(r["suggestions"][0].get<std::string>().find(name), std::string::npos) << name;
    EXPECT_EQ(r["suggestions"][1], "Consider using WebP format for better compatibility with your settings");

    // Too large a size is an error and makes the settings invalid. The limit itself still passes:
    // 16383 is accepted in the next check, 20000 is not.
    r = call({{"format", "webp"}, {"maxWidth", 20000}});
    EXPECT_EQ(r, json({{"valid", false},
                       {"warnings", json::array()},
                       {"errors", {"Width 20000 exceeds webp format maximum of 16383"}},
                       {"suggestions", {"Consider using JPEG format for better compatibility with your settings"}}}));
    EXPECT_EQ(call({{"format", "webp"}, {"maxWidth", 16383}})["errors"], json::array());
    // Width and height are checked separately and both are reported. The message repeats the
    // format as the caller spelled it, here in capitals.
    EXPECT_EQ(call({{"format", "ICO"}, {"maxWidth", 300}, {"maxHeight", 300}})["errors"],
              json({"Width 300 exceeds ICO format maximum of 256", "Height 300 exceeds ICO format maximum of 256"}));

    // Quality 80 on a PNG raises no warning, while 90 below does, so the value sent decides and
    // not just the presence of the key.
    EXPECT_EQ(call({})["warnings"], json::array());
    r = call({{"quality", 90}});
    EXPECT_EQ(r["warnings"], json({"PNG format does not support quality settings. It uses fixed compression."}));
    // The suggested format depends on what else is asked for. Quality 90 alone leads to JPEG, with
    // transparency to WebP, and with EXIF to PNG, which is dropped when PNG is already the chosen
    // format.
    EXPECT_EQ(r["suggestions"], json({"Consider using JPEG format for better compatibility with your settings"}));
    EXPECT_EQ(call({{"quality", 90}, {"transparencyMode", "auto"}})["suggestions"],
              json({"Consider using WebP format for better compatibility with your settings"}));
    EXPECT_EQ(call({{"quality", 90}, {"preserveExif", true}})["suggestions"], json::array()) << "already PNG";
    r = call({{"format", "gif"}, {"preserveExif", true}});
    EXPECT_EQ(r["warnings"].size(), 1u);
    EXPECT_EQ(r["suggestions"], json({"Consider using PNG format for better compatibility with your settings"}));
    // A quality of 150 brings no finding from this command, whereas 256 below makes the call fail.
    EXPECT_EQ(call({{"format", "jpeg"}, {"quality", 150}}),
              json({{"valid", true}, {"warnings", json::array()}, {"errors", json::array()}, {"suggestions", json::array()}}));
    // An unknown name has no capabilities to compare with, so the reply is a plain error text and
    // not a list of findings.
    EXPECT_EQ(b.call("validate_conversion_settings", R"({"format":"jfif","quality":80,"preserveExif":false})").text,
              "Unknown format: jfif");
    EXPECT_FALSE(b.call("validate_conversion_settings", R"({"format":"png","quality":256,"preserveExif":false})").ok);
}

// Gives a complete configuration with every optional step switched off, then lays over on top and
// wraps it under the key the commands expect. The two resize limits are left out of the base, so
// they are absent unless a test adds them.
json pipeline(json over) {
    json c = {{"ai_upscale_enabled", false}, {"ai_upscale_factor", 2},     {"background_effect", "None"},
              {"background_blur_strength", 10}, {"smart_crop_enabled", false}, {"privacy_blur_enabled", false},
              {"auto_rotate", false},        {"watermark_enabled", false}, {"watermark_position", "BottomRight"},
              {"watermark_opacity", 80},     {"watermark_scale", 20},      {"target_format", "webp"},
              {"quality", 80},               {"preserve_exif", false}};
    c.update(over);
    return {{"config", c}};
}

TEST(PipelinePreview, StagesEstimatesAndFindings) {
    twk_test::TestBackend b;
    // The whole text is compared, which also fixes the order of the fields and the null for a
    // stage without a model. With everything off, only the encoding stage is left.
    EXPECT_EQ(b.call("get_pipeline_preview", pipeline(json::object()).dump()).text,
              R"j([{"stage_number":1,"stage_name":"Encoding","operations":["Strip EXIF metadata","Encode to WEBP (quality 80)"],)j"
              R"j("estimated_time_ms":100,"requires_gpu":false,"model_required":null}])j");
    EXPECT_EQ(b.call("validate_pipeline", pipeline(json::object()).dump()).text,
              R"({"is_valid":true,"conflicts":[],"warnings":[],"optimizations":[],"total_estimated_time_ms":100})");

    // Switches every step on. Only the width limit is given, which is why the resize line below
    // reads 1920x0.
    const json full = pipeline({{"ai_upscale_enabled", true}, {"ai_upscale_factor", 4}, {"background_effect", "Blur"},
                                {"background_blur_strength", 2.5}, {"smart_crop_enabled", true},
                                {"privacy_blur_enabled", true}, {"resize_max_width", 1920}, {"auto_rotate", true},
                                {"watermark_enabled", true}, {"target_format", "png"}, {"quality", 90},
                                {"preserve_exif", true}});
    const json stages = json::parse(b.call("get_pipeline_preview", full.dump()).text);
    std::vector<std::string> names;
    for (const auto& st : stages) names.push_back(st["stage_name"]);
    // Smart crop and privacy blur are both on, yet object detection appears once. The order
    // matters as well, because the checks below pick stages by position.
    EXPECT_THAT(names, ElementsAre("AI Preprocessing", "AI Object Detection", "AI Segmentation", "AI Background Processing",
                                   "Privacy Protection", "Traditional Processing", "Overlays", "Encoding"));
    // Stage numbers count from one, so the entry at index 7 is stage 8.
    EXPECT_EQ(stages[7]["stage_number"], 8);
    EXPECT_EQ(stages[1]["operations"], json({"Detect objects (YOLOX-S)", "Analyze composition"}));
    EXPECT_EQ(stages[2]["operations"], json({"Generate foreground mask (U2-Net)"}));
    EXPECT_EQ(stages[2]["model_required"], "U2-Net");
    EXPECT_EQ(stages[3]["operations"], json({"Apply background blur (sigma 2.5)"}));
    EXPECT_EQ(stages[5]["operations"], json({"Smart crop to detected subjects", "Resize to max 1920x0", "Auto-rotate from EXIF"}));
    EXPECT_EQ(stages[6]["operations"], json({"Apply watermark (BottomRight, 80% opacity)"}));
    EXPECT_EQ(stages[7]["operations"], json({"Preserve EXIF metadata", "Encode to PNG (quality 90)"}));
    const json v = json::parse(b.call("validate_pipeline", full.dump()).text);
    // One term for each of the eight stages in their order, 6130 ms together.
    EXPECT_EQ(v["total_estimated_time_ms"], 5000 + 150 + 400 + 300 + 100 + 50 + 30 + 100);
    // The braces make a list holding a single object, so a second warning would fail this check.
    EXPECT_EQ(v["warnings"], json({{{"warning_type", "PerformanceImpact"},
                                    {"message", "Upscaling by 4x then resizing to 1920 may be inefficient."}}}));
    // The saving is as large as the 150 ms counted for detection in the sum above.
    EXPECT_EQ(v["optimizations"][0]["time_savings_ms"], 150);

    // Removing the background leaves transparency that JPEG cannot store, hence the quality
    // warning. The format is given in capitals and is still recognised.
    const json remove = pipeline({{"background_effect", "Remove"}, {"target_format", "JPG"}});
    const json rv = json::parse(b.call("validate_pipeline", remove.dump()).text);
    EXPECT_EQ(rv["warnings"][0]["warning_type"], "QualityLoss");
    // Segmentation 400, removal 100 and encoding 100. Removal is cheaper than the 300 counted for
    // the blur.
    EXPECT_EQ(rv["total_estimated_time_ms"], 400 + 100 + 100);
    // Factor 8 has an estimate of its own. Factor 3 is not refused by the preview and gets 2000
    // ms.
    for (int factor : {8, 3}) {
        const json st = json::parse(
            b.call("get_pipeline_preview", pipeline({{"ai_upscale_enabled", true}, {"ai_upscale_factor", factor}}).dump()).text);
        EXPECT_EQ(st[0]["estimated_time_ms"], factor == 8 ? 12000 : 2000);
    }
    // The factor is 2 from the base settings and only the height is limited; this combination
    // brings no warning about upscaling before a resize.
    const json height_only = pipeline({{"ai_upscale_enabled", true}, {"resize_max_height", 600}});
    EXPECT_EQ(json::parse(b.call("validate_pipeline", height_only.dump()).text)["warnings"], json::array());
    // Index 1, because the upscale takes the first stage. The missing width is written as 0.
    EXPECT_EQ(json::parse(b.call("get_pipeline_preview", height_only.dump()).text)[1]["operations"],
              json({"Resize to max 0x600"}));
}

}  // namespace
