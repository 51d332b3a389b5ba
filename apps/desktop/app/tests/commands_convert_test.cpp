// Single-image conversions (plain and through the AI steps) and the plain parallel batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "backend_fixture.hpp"
#include "commands/commands_convert.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "image_test_util.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Arguments of the single-image commands, whose keys are camelCase; the thumbnailConfig and
// aiConfig objects that the tests add inside keep snake_case keys. `quality` is a plain int so
// that tests can pass values out of range.
json single(const fs::path& in, const fs::path& out, const std::string& format, int quality = 80) {
    return {{"inputPath", in.string()}, {"outputPath", out.string()}, {"format", format},
            {"quality", quality},       {"preserveExif", false},      {"autoRotate", false}};
}

// A batch test that wants its items converted one after another passes 1 for `threads`.
twk_test::BackendSetup with_processor(std::shared_ptr<AIImageProcessor> p, uint64_t threads = 2) {
    twk_test::BackendSetup s;
    s.processor = std::move(p);
    s.settings.max_threads = threads;
    return s;
}

TEST(ConvertSingleImage, FormatsErrorsAndTheThumbnailThatNeverFails) {
    Scratch s;
    write_image(s / "in.png", Canvas(60, 40));
    twk_test::TestBackend b;
    // `out` is the output path as the caller names it, `written` the file the command must report
    // for it.
    struct Case {
        std::string format;
        std::string out;
        std::string written;
    };
    // The format decides the extension, whatever its letter case: "a.jpeg" asked as "JPG" becomes
    // "a.jpg", and "b" asked as "tif" gains ".tiff". An extension that already fits, as in
    // "c.jpg", stays.
    const Case ok[] = {{"JPG", "a.jpeg", "a.jpg"}, {"tif", "b", "b.tiff"}, {"Jpeg", "c.jpg", "c.jpg"}};
    for (const auto& c : ok) {
        auto r = b.call("convert_single_image", single(s / "in.png", s / c.out, c.format).dump());
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json::parse(r.text)["output_paths"], json({(s / c.written).string()}));
    }
    EXPECT_EQ(b.call("convert_single_image", single(s / "in.png", s / "x", "avif").dump()).text,
              "Invalid format: Unsupported format: avif");
    EXPECT_FALSE(fs::exists(s / "x.avif"));
    // A quality of 150 is parsed but refused by the validation inside the conversion, hence the
    // "Conversion error" prefix. A missing input file, checked next, ends with the same text.
    EXPECT_EQ(b.call("convert_single_image", single(s / "in.png", s / "q", "png", 150).dump()).text,
              "Conversion error: Configuration validation failed");
    EXPECT_EQ(b.call("convert_single_image", single(s / "gone.png", s / "g", "png").dump()).text,
              "Conversion error: Configuration validation failed");
    // Only the refusal counts here, not its wording: 300 is also above 255, the most an unsigned
    // byte can hold.
    EXPECT_FALSE(b.call("convert_single_image", single(s / "in.png", s / "q", "png", 300).dump()).ok);

    // The thumbnail is made from the output path as named: "d.jpeg" was written as "d.jpg",
    // so no thumbnail appears and the call still succeeds.
    json t = single(s / "in.png", s / "d.jpeg", "jpeg");
    t["thumbnailConfig"] = {{"enabled", true}, {"max_width", 20}, {"max_height", 20}, {"use_smart_focus", false},
                            {"focus_object_classes", json::array()}};
    ASSERT_TRUE(b.call("convert_single_image", t.dump()).ok);
    EXPECT_FALSE(fs::exists(s / "d_thumb.jpg"));
    // With an output name that matches the written file, the thumbnail is found beside it under
    // the added "_thumb".
    t["outputPath"] = (s / "e.jpg").string();
    ASSERT_TRUE(b.call("convert_single_image", t.dump()).ok);
    // The 60x40 picture is fitted into 20x20 with its proportions kept: a third of 60 is 20, a
    // third of 40 is 13.3, which gives 13.
    EXPECT_EQ(image_size(s / "e_thumb.jpg"), std::make_pair(20u, 13u));
    // A zero width makes the thumbnail impossible, yet the conversion itself still has to succeed.
    t["thumbnailConfig"]["max_width"] = 0;
    t["outputPath"] = (s / "f.jpg").string();
    EXPECT_TRUE(b.call("convert_single_image", t.dump()).ok);
    t["thumbnailConfig"].erase("use_smart_focus");
    EXPECT_FALSE(b.call("convert_single_image", t.dump()).ok) << "an incomplete thumbnail request is an argument error";
}

TEST(ConvertWithAi, StepsDefaultsAndTheIntermediateFile) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    auto jpeg = img::encode_jpeg(Canvas(30, 20).image(), 90);
    // Orientation 6 marks the stored 30x20 picture as lying on its side, so turned upright it
    // measures 20x30.
    testutil::write_bytes(s / "rot.jpg", testutil::with_exif(*jpeg, testutil::build_tiff({{274, 3, {6}, ""}})));
    twk_test::TestBackend b(with_processor(p));
    json a = single(s / "rot.jpg", s / "up", "png");
    a["autoRotate"] = true;
    a["preserveExif"] = true;
    a["aiConfig"] = {{"upscale_factor", 2}, {"smart_crop", false}, {"privacy_blur", false}};
    auto r = b.call("convert_single_image_with_ai", a.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json res = json::parse(r.text);
    EXPECT_EQ(res["input_path"], (s / "rot.jpg").string());
    // The size of the picture the steps made: upright (20x30), then upscaled.
    EXPECT_EQ(res["original_dimensions"], json({40, 60}));
    EXPECT_EQ(res["final_dimensions"], json({40, 60}));

    // A call whose steps do not run (an upscale by 3, "Blur", no effect at all) still converts
    // the decoded picture: its size, its load errors.
    const json idle[] = {
        {{"upscale_factor", 3}, {"background_effect", "Blur"}, {"smart_crop", false}, {"privacy_blur", false}},
        {{"smart_crop", false}, {"privacy_blur", false}},
    };
    // A folder passes the check that the input exists and fails only when it is decoded. That
    // shows the picture is loaded even when no step runs; a path that does not exist gets the
    // other message, tested below.
    fs::create_directory(s / "folder.png");
    for (const json& steps : idle) {
        a["aiConfig"] = steps;
        a["outputPath"] = (s / "idle").string();
        r = b.call("convert_single_image_with_ai", a.dump());
        ASSERT_TRUE(r.ok) << r.text;
        // autoRotate is still set in `a`, so the size is that of the upright picture, 20x30,
        // without any upscaling.
        EXPECT_EQ(json::parse(r.text)["original_dimensions"], json({20, 30})) << steps;
        json folder = a;
        folder["inputPath"] = (s / "folder.png").string();
        EXPECT_THAT(b.call("convert_single_image_with_ai", folder.dump()).text,
                    StartsWith("AI conversion error: Failed to load image: " + (s / "folder.png").string()))
            << steps;
    }

    // The lambda changes a copy, because `a` is used again by the calls below.
    EXPECT_EQ(b.call("convert_single_image_with_ai",
                     [&] { json x = a; x["inputPath"] = (s / "nope.png").string(); return x; }().dump()).text,
              "Input file not found: " + (s / "nope.png").string());
    // smart_crop and privacy_blur must both be given, while the idle cases above show that the
    // factor and the effect may be left out.
    json missing_flags = a;
    missing_flags["aiConfig"] = {{"upscale_factor", 2}};
    EXPECT_FALSE(b.call("convert_single_image_with_ai", missing_flags.dump()).ok);

    // A failing pipeline leaves no intermediate file behind.
    Scratch tmp;
    // The old value is read before the variable changes and put back at the end, since the
    // environment is shared by every test in the process. An unset and an empty variable are
    // treated alike: both end up unset.
    const std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // `a` still holds the last idle steps, so no AI step can fail here; the error comes from the
    // quality of 150 once the pipeline reaches the conversion.
    json bad = a;
    bad["quality"] = 150;
    // These checks are EXPECT and not ASSERT, because an early return would skip the lines that
    // restore TMPDIR.
    EXPECT_EQ(b.call("convert_single_image_with_ai", bad.dump()).text,
              "AI conversion error: Configuration validation failed");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    if (old.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", old.c_str(), 1);
}

TEST(ConvertWithAi, MissingModelsFailTheirStep) {
    Scratch s;
    write_image(s / "in.png", Canvas(20, 20));
    twk_test::TestBackend b;  // the processor without models
    json a = single(s / "in.png", s / "out", "png");
    struct Case {
        json ai;
        std::string text;
    };
    // Each case asks for exactly one step, so the text shows which step failed and which model it
    // lacked. The single command says "Background removal failed", where the progress batch says
    // "Background remove failed".
    const Case cases[] = {
        {{{"upscale_factor", 4}, {"smart_crop", false}, {"privacy_blur", false}},
         "AI conversion error: AI upscale failed: Upscale model not loaded"},
        {{{"background_effect", "remove"}, {"smart_crop", false}, {"privacy_blur", false}},
         "AI conversion error: Background removal failed: Segmentation model not loaded"},
        {{{"smart_crop", true}, {"privacy_blur", false}}, "AI conversion error: Smart crop failed: YOLOX-S model not loaded"},
        {{{"smart_crop", false}, {"privacy_blur", true}},
         "AI conversion error: Privacy blur failed: YuNet face model not loaded"},
    };
    for (const auto& c : cases) {
        a["aiConfig"] = c.ai;
        EXPECT_EQ(b.call("convert_single_image_with_ai", a.dump()).text, c.text);
    }
    a["aiConfig"] = {{"smart_crop", false}, {"privacy_blur", false}};
    EXPECT_TRUE(b.call("convert_single_image_with_ai", a.dump()).ok) << "no step asked: still converts";
}

// Batch items use snake_case keys, unlike single(), and take a list of formats. The AI, icon and
// thumbnail fields are left out, so a test adds just those it needs.
json batch_item(const fs::path& in, const fs::path& out, std::vector<std::string> formats) {
    return {{"input_path", in.string()}, {"output_path", out.string()}, {"target_formats", formats},
            {"quality", 80},             {"preserve_exif", false},      {"auto_rotate", false}};
}

// "Preserve EXIF" holds on the AI routes as on the plain ones: the JPEG output keeps the
// photo's fields, without the orientation its pixels now carry.
TEST(ConvertWithAi, AiRoutesKeepExifWhenAsked) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    auto jpeg = img::encode_jpeg(Canvas(30, 20).image(), 90);
    // Two fields with opposite fates: the camera text "Cam" must survive, while the orientation
    // must go, or a viewer would turn the upright pixels a second time.
    testutil::write_bytes(s / "rot.jpg", testutil::with_exif(*jpeg, testutil::build_tiff({{271, 2, {}, "Cam"},
                                                                                           {274, 3, {6}, ""}})));
    twk_test::TestBackend b(with_processor(p));
    struct Route {
        const char* command;
        json args;
    };
    json single_ai = single(s / "rot.jpg", s / "single", "jpg");
    single_ai["autoRotate"] = true;
    single_ai["preserveExif"] = true;
    single_ai["aiConfig"] = {{"upscale_factor", 2}, {"smart_crop", false}, {"privacy_blur", false}};
    // The item names no upscale factor; the 40x60 expected below therefore also pins down that a
    // missing factor means 2.
    json item = batch_item(s / "rot.jpg", s / "item", {"jpg"});
    item["auto_rotate"] = true;
    item["preserve_exif"] = true;
    item["ai_upscale"] = true;
    const Route routes[] = {{"convert_single_image_with_ai", single_ai},
                            {"convert_files_with_progress", json{{"items", {item}}}}};
    for (const auto& route : routes) {
        const auto r = b.call(route.command, route.args.dump());
        ASSERT_TRUE(r.ok) << route.command << ": " << r.text;
    }
    for (const char* name : {"single.jpg", "item.jpg"}) {
        // The stored 30x20 turns into 20x30, and doubling that gives 40x60.
        ASSERT_EQ(image_size(s / name), std::make_pair(40u, 60u)) << name << ": upright, then upscaled";
        const auto fields = testutil::parse_tiff(testutil::jpeg_exif_block(testutil::read_bytes(s / name)));
        // count() comes before at(), so a lost field shows up as a failed comparison instead of an
        // exception.
        EXPECT_EQ(fields.count("0:271") ? fields.at("0:271") : "", "Cam") << name;
        EXPECT_EQ(fields.count("0:274"), 0u) << name;
    }
}

// Raises the back end's stopping token from another thread, as the window's closing does,
// and waits until it is raised; `release` then lets the parked command go on.
void close_while_parked(twk_test::TestBackend& b, const std::function<void()>& release) {
    // Closing waits for the running command, which is itself waiting for `release`. Called on this
    // thread it would block before `release` could run.
    std::thread closer([&] { b.close_backend(); });
    // The wait is bounded to 30000 naps of a millisecond, at least 30 seconds, so a token that is
    // never raised fails the test instead of hanging it.
    for (int i = 0; i < 30000 && !b.app().stopping->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The result is kept and asserted only after the join: an early return here would leave the
    // command parked and destroy a joinable thread, which ends the whole program.
    const bool raised = b.app().stopping->is_cancelled();
    release();
    closer.join();
    ASSERT_TRUE(raised);
}

// Closing the window while a single AI conversion waits for the AI device: the conversion
// stops instead of running its steps while the program waits for it.
TEST(ConvertWithAi, ClosingTheWindowStopsTheConversion) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "in.png", Canvas(64, 48));
    LogCapture logs;
    twk_test::TestBackend b(with_processor(p));
    // Declared after `b` and so destroyed before it: if an assertion returns early, the lock is
    // free again by the time the back end is torn down.
    std::optional<PoisonMutex<>::Guard> gpu;
    {
        auto g = b.app().gpu_lock->lock();
        ASSERT_TRUE(g.ok());
        gpu.emplace(std::move(g).value());
    }
    json a = single(s / "in.png", s / "up", "png");
    a["aiConfig"] = {{"upscale_factor", 2}, {"smart_crop", false}, {"privacy_blur", false}};
    auto future = b.shell().start("convert_single_image_with_ai", a.dump());
    // The log line proves that the command has started; one still queued when the back end closes
    // would be dropped.
    ASSERT_TRUE(logs.wait_for("AI Converting: ", 1));
    // A fatal assertion inside the helper returns only from the helper, so this wrapper is needed
    // to end the test as well.
    ASSERT_NO_FATAL_FAILURE(close_while_parked(b, [&] { gpu.reset(); }));
    // A wait of zero seconds is enough, because the command must have been answered before the
    // back end finished closing.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, StartsWith("AI conversion error: "));
    EXPECT_THAT(r.text, HasSubstr("Cancelled"));
    EXPECT_FALSE(fs::exists(s / "up.png"));
}

// Closing the window during a long single conversion ends it at the encoder's next check:
// the window's cancel button never reaches this command, but the program need not finish a
// conversion that nobody will see.
TEST(ConvertSingleImage, ClosingTheWindowStopsTheConversion) {
    Scratch s;
    // Random pixels hardly compress, so 27 million bytes of them keep the PNG encoder busy long
    // enough for the close to arrive. The fixed seed gives the same picture on each run.
    std::vector<uint8_t> noise(size_t(3000) * 3000 * 3);
    std::mt19937 random(7);
    for (auto& v : noise) v = uint8_t(random());
    write_image(s / "noise.bmp", img::from_rgb8(noise.data(), 3000, 3000));
    LogCapture logs;
    twk_test::TestBackend b(with_processor(nullptr));
    auto future = b.shell().start("convert_single_image", single(s / "noise.bmp", s / "out.png", "png").dump());
    ASSERT_TRUE(logs.wait_for("Converting: ", 1));
    // Nothing is parked in this test, so the close can run on this thread; it returns once the
    // conversion has stopped.
    b.close_backend();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Conversion error: Cancelled");
    EXPECT_FALSE(fs::exists(s / "out.png"));
}

// Closing the window during a plain batch: the items under way end, the rest are answered
// "Cancelled" without counting as failures, and the log says why the batch stopped.
TEST(ConvertBatchImages, ClosingTheWindowAnswersTheRestCancelled) {
    Scratch s;
    write_image(s / "big.png", Canvas(1500, 1500));
    LogCapture logs;
    // With a single thread the 40 large items run one by one, which leaves items unstarted when
    // the window closes.
    twk_test::TestBackend b(with_processor(nullptr, 1));
    json items = json::array();
    for (int i = 0; i < 40; ++i) items.push_back(batch_item(s / "big.png", s / ("out" + std::to_string(i)), {"webp"}));
    auto future = b.shell().start("convert_batch_images", json{{"items", items}}.dump());
    ASSERT_TRUE(logs.wait_for("Batch: 40 items", 1));
    b.close_backend();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    ASSERT_TRUE(r.ok) << r.text;
    const json res = json::parse(r.text);
    EXPECT_EQ(res["total"], 40);
    EXPECT_EQ(res["failures"], 0);
    const int converted = res["successes"];
    EXPECT_LT(converted, 40);
    int cancelled = 0;
    // contains() has to come first: a converted item has no "Err", and reading a missing key of a
    // const json object is undefined.
    for (const auto& one : res["results"]) cancelled += one.contains("Err") && one["Err"] == "Cancelled";
    // The two numbers must add up to the total: if 3 items were converted, 37 have to read
    // "Cancelled", with no failure counted.
    EXPECT_EQ(cancelled, 40 - converted);
    EXPECT_EQ(logs.count("Batch stopped: the window is closing"), 1);
}

TEST(ConvertBatchImages, BadItemsEndTheCommandBeforeAnyConversion) {
    Scratch s;
    write_image(s / "a.png", Canvas(32, 32));
    twk_test::TestBackend b(with_processor(nullptr, 3));
    EXPECT_EQ(b.call("convert_batch_images", R"({"items":[]})").text,
              R"({"total":0,"successes":0,"failures":0,"results":[]})");
    // The bad format is the second one of the second item, yet the valid first item must not be
    // written either: the formats of the whole list are checked before the first conversion.
    auto bad = b.call("convert_batch_images",
                      json{{"items", {batch_item(s / "a.png", s / "one", {"png"}), batch_item(s / "a.png", s / "two", {"jpg", "avif"})}}}
                          .dump());
    EXPECT_EQ(bad.text, "Unsupported format: avif");
    EXPECT_FALSE(fs::exists(s / "one.png"));
    EXPECT_EQ(b.call("convert_batch_images", json{{"items", {batch_item(s / "a.png", s / "e", {})}}}.dump()).text,
              "At least one target format must be specified");

    json icons = batch_item(s / "a.png", s / "icon", {"png"});
    // Two sizes turn the single "png" format into two output files.
    icons["icon_generation"] = {{"enabled", true}, {"sizes", {16, 32}}, {"transparency_mode", ""}};
    json smart = batch_item(s / "a.png", s / "smart", {"PNG", "Webp"});
    smart["ai_smart_crop"] = true;
    // Unlike a closing window, a cancel request made beforehand has no effect on this command:
    // both good items are still converted.
    b.call("request_cancel");
    auto r = b.call("convert_batch_images",
                    json{{"items", {icons, batch_item(s / "gone.png", s / "g", {"png"}), smart}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json res = json::parse(r.text);
    EXPECT_EQ(res["successes"], 2);
    EXPECT_EQ(res["failures"], 1);
    // A missing input is found only during its own conversion, so it fails that item alone and the
    // items on either side succeed.
    EXPECT_EQ(res["results"][1]["Err"], "Configuration validation failed");
    EXPECT_EQ(res["results"][0]["Ok"]["output_paths"].size(), 2u) << "one icon per size";
    EXPECT_EQ(res["results"][2]["Ok"]["output_paths"], json({(s / "smart.png").string(), (s / "smart.webp").string()}));
    EXPECT_EQ(image_size(s / "smart.png"), std::make_pair(32u, 32u)) << "no AI step in the plain batch";
    // The plain batch reports through its result alone; progress events belong to
    // convert_files_with_progress.
    EXPECT_TRUE(b.shell().events_named("batch-progress").empty());
}

}  // namespace
