// The AI operation commands and the detection commands on the stand-in models.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "avif_test_util.hpp"
#include "backend_fixture.hpp"
#include "commands/commands_ai.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// Everything else keeps its default. A null processor gives the placeholder without models, as
// TestBackend puts it in.
twk_test::BackendSetup with_processor(std::shared_ptr<AIImageProcessor> p) {
    twk_test::BackendSetup s;
    s.processor = std::move(p);
    return s;
}

// The two arguments the file-to-file commands share; callers add scaleFactor or blurStrength where
// a command needs it.
json io(const fs::path& in, const fs::path& out) { return {{"inputPath", in.string()}, {"outputPath", out.string()}}; }

TEST(AiOperations, ChecksComeInOrderAndTheOutputFollowsItsExtension) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session() && p->segmentation_session());
    Scratch s;
    write_image(s / "in.png", Canvas(20, 16).paint(0, 0, 10, 16, 200, 30, 30, 0));
    twk_test::TestBackend b(with_processor(p));

    // Both the file and the factor 3 are wrong at first. The answer names the factor, so it is
    // checked before the file; with a factor of 2 the missing file is reported.
    json up = io(s / "missing.png", s / "up.png");
    up["scaleFactor"] = 3;
    EXPECT_EQ(b.call("ai_upscale_image", up.dump()).text, "Scale factor must be 2 or 4");
    up["scaleFactor"] = 2;
    EXPECT_EQ(b.call("ai_upscale_image", up.dump()).text, "Input file not found: " + (s / "missing.png").string());
    up["scaleFactor"] = 2.0;
    EXPECT_FALSE(b.call("ai_upscale_image", up.dump()).ok);

    // Assigning replaces the whole object, so the factor has to be set again. The mixed-case
    // extension must still select WebP.
    up = io(s / "in.png", s / "up.WebP");
    up["scaleFactor"] = 2;
    auto r = b.call("ai_upscale_image", up.dump());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, json((s / "up.WebP").string()).dump());
    // Twice 20 by 16.
    EXPECT_EQ(image_size(s / "up.WebP"), std::make_pair(40u, 32u));
    up["outputPath"] = (s / "up.tga").string();
    ASSERT_TRUE(b.call("ai_upscale_image", up.dump()).ok);
    // An 18-byte header and three bytes a pixel: 18 + 40 * 32 * 3 = 3858. An alpha channel or a
    // footer would make the file larger.
    EXPECT_EQ(twk_test::slurp(s / "up.tga").size(), 18u + 40 * 32 * 3) << "uncompressed true colour";

    // Removal written as JPEG: alpha dropped, colours kept.
    auto rm = b.call("ai_remove_background", io(s / "in.png", s / "rm.JPG").dump());
    ASSERT_TRUE(rm.ok) << rm.text;
    auto d = img::decode_file(s / "rm.JPG");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->bands(), 3);

    // An unsupported extension and none at all both fail when saving, and leave no file under that
    // name.
    for (const char* bad : {"out.dds", "noext"}) {
        auto f = b.call("ai_remove_background", io(s / "in.png", s / bad).dump());
        EXPECT_THAT(f.text, StartsWith("Processing error: Failed to save image: ")) << bad;
        EXPECT_FALSE(fs::exists(s / bad));
    }
    // A missing output folder is an error; it is not created.
    auto nofolder = b.call("ai_smart_crop", io(s / "in.png", s / "none" / "x.png").dump());
    EXPECT_THAT(nofolder.text, StartsWith("Crop error: Failed to save image: "));
    EXPECT_FALSE(fs::exists(s / "none"));
    // A folder named like a picture passes the check that the input exists and fails only on
    // loading, hence the crop prefix instead of "Input file not found".
    fs::create_directory(s / "dir.png");
    EXPECT_THAT(b.call("ai_smart_crop", io(s / "dir.png", s / "y.png").dump()).text,
                StartsWith("Crop error: Failed to load image: "));
    // Nothing detected: the image comes back uncropped.
    ASSERT_TRUE(b.call("ai_smart_crop", io(s / "in.png", s / "crop.webp").dump()).ok);
    EXPECT_EQ(image_size(s / "crop.webp"), std::make_pair(20u, 16u));
    // AVIF is written too, and reads back with libavif's own decoder.
    auto avif = b.call("ai_smart_crop", io(s / "in.png", s / "sc.avif").dump());
    ASSERT_TRUE(avif.ok) << avif.text;
    const std::string file = twk_test::slurp(s / "sc.avif");
    // The decoder takes bytes, so the file's text is copied into a vector first.
    const auto back = testutil::decode_avif(std::vector<uint8_t>(file.begin(), file.end()));
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(std::make_pair(back.width, back.height), std::make_pair(20u, 16u));
}

// Input and arguments are valid, so the missing model is what each command reports. The text has
// three layers: the command's prefix, the failed operation and the model it lacked.
TEST(AiOperations, WithoutModelsEachCommandWrapsItsOwnTexts) {
    Scratch s;
    write_image(s / "in.png", Canvas(8, 8));
    twk_test::TestBackend b;
    // One argument object serves both blur commands, which take the same keys.
    json blur = io(s / "in.png", s / "o.png");
    blur["blurStrength"] = 5;
    json up = io(s / "in.png", s / "o.png");
    up["scaleFactor"] = 4;
    EXPECT_EQ(b.call("ai_upscale_image", up.dump()).text, "Upscale error: AI upscale failed: Upscale model not loaded");
    EXPECT_EQ(b.call("ai_blur_background", blur.dump()).text,
              "Processing error: AI processing failed: Segmentation model not loaded");
    EXPECT_EQ(b.call("ai_remove_background", io(s / "in.png", s / "o.png").dump()).text,
              "Processing error: AI processing failed: Segmentation model not loaded");
    EXPECT_EQ(b.call("ai_smart_crop", io(s / "in.png", s / "o.png").dump()).text,
              "Crop error: Smart crop failed: YOLOX-S model not loaded");
    EXPECT_EQ(b.call("ai_privacy_blur", blur.dump()).text, "Blur error: Privacy blur failed: YuNet face model not loaded");
    // All five commands were given this path, and none may leave a file when its model is missing.
    EXPECT_FALSE(fs::exists(s / "o.png"));
}

TEST(DetectCommands, SameListUnderBothNamesWithTheSavedTuning) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    write_image(s / "scene.png", Canvas(500, 300).person(100, 50, 80, 120).dog(10, 260, 40, 30));
    write_image(s / "empty.png", Canvas(500, 300));
    twk_test::TestBackend b(with_processor(p));
    const json arg = {{"inputPath", (s / "scene.png").string()}};
    auto yolox = b.call("yolox_s_detect", arg.dump());
    ASSERT_TRUE(yolox.ok) << yolox.text;
    // The raw texts are compared, so order, key order and number format must agree too.
    EXPECT_EQ(yolox.text, b.call("ai_detect_objects", arg.dump()).text);
    const json found = json::parse(yolox.text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["class_name"], "person");
    EXPECT_EQ(found[1]["class_name"], "dog");
    // Searching backwards from position 0 matches only at the very start. The raw text is used
    // because parsing into json sorts the keys and would hide their order.
    EXPECT_EQ(yolox.text.rfind(R"([{"class_id":0,"class_name":"person","confidence":)", 0), 0u) << yolox.text;
    // No detections is a success with an empty list, not an error.
    EXPECT_EQ(b.call("yolox_s_detect", json{{"inputPath", (s / "empty.png").string()}}.dump()).text, "[]");

    // Raising the saved confidence above the dog's drops it from the next call.
    {
        // The block ends the guard before the next call, which runs on a worker and depends on
        // these settings.
        auto g = b.app().settings->lock();
        ASSERT_TRUE(g.ok());
        (*g)->settings.ai.detection_confidence = 0.8f;
    }
    EXPECT_EQ(json::parse(b.call("yolox_s_detect", arg.dump()).text).size(), 1u);

    const std::string missing = (s / "none.png").string();
    EXPECT_EQ(b.call("yolox_s_detect", json{{"inputPath", missing}}.dump()).text, "Input file not found: " + missing);
    // The extension says PNG but the content does not decode: the file is found, and the failure
    // comes from loading it.
    twk_test::write(s / "text.png", "not an image");
    EXPECT_THAT(b.call("ai_detect_objects", json{{"inputPath", (s / "text.png").string()}}.dump()).text,
                StartsWith("Detection error: Failed to load image: "));

    // A second back end without models. The two names agree on success, but here each puts its own
    // prefix and wording around the same cause.
    twk_test::TestBackend none;
    EXPECT_EQ(none.call("yolox_s_detect", arg.dump()).text,
              "Processing error: YOLOX-S detection failed: YOLOX-S model not loaded");
    EXPECT_EQ(none.call("ai_detect_objects", arg.dump()).text,
              "Detection error: Object detection failed: YOLOX-S model not loaded");
}

// Closing the window while an upscale runs: the step stops at its next tile, the command
// answers "Cancelled" and writes no file, instead of running every tile while the program
// waits for it.
TEST(AiOperations, ClosingTheWindowStopsAnUpscaleAtItsNextTile) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "in.png", Canvas(1000, 800));
    twk_test::ScopedEnv env;
    env.set("TARNWICK_TILE_SIZE", "256");  // several tiles from a small picture
    // Set up before the call starts so that the first tile's record cannot slip past. It is also
    // declared before the back end and so destroyed after it, when the workers are finished.
    ParkAtRecord tiles("AI: Tile 1 inference");
    twk_test::TestBackend b(with_processor(p));
    json up = io(s / "in.png", s / "up.png");
    up["scaleFactor"] = 2;
    // Started without waiting for the answer, since the test has to act while the command runs.
    auto future = b.shell().start("ai_upscale_image", up.dump());
    // From here the upscale is known to be inside its first tile, so the closing falls in the
    // middle of the work.
    ASSERT_TRUE(tiles.wait_parked());
    // A fatal failure inside the helper would return only from the helper; the wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(close_then_release(b, tiles));
    // No time is allowed: closing waits for running commands, so the answer must already be there.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Upscale error: AI upscale failed: Cancelled");
    EXPECT_FALSE(fs::exists(s / "up.png"));
    // The tiles that ran, as "AI: Tile n/total at ...": the first of several, no later one.
    std::vector<std::pair<int, int>> ran;
    for (const auto& line : tiles.lines("AI: Tile "))
        if (int n, total; std::sscanf(line.c_str(), "AI: Tile %d/%d at", &n, &total) == 2) ran.push_back({n, total});
    ASSERT_FALSE(ran.empty());
    // With at least four tiles planned, a last started tile of 1 shows that the rest were skipped,
    // not that the picture was too small to have more.
    EXPECT_GE(ran.front().second, 4);
    EXPECT_EQ(ran.back().first, 1);
}

}  // namespace
