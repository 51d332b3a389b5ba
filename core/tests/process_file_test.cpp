/*
 * Runs process_file on small generated images in a scratch directory and checks the files written,
 * the errors returned and the order of the work. A ProcessFileRequest says what is wanted, and a
 * ProcessFileHooks value carries what surrounds the work: the AI steps, the device lock, the stage
 * sink and a callback before conversion. FakeAi takes the place of the models and logs the step
 * name and image size of its calls, so a test can tell which steps ran, in what order and on which
 * pixels. StageLog does the same for stage events. Because the hooks hold plain pointers to these
 * objects, they are declared before the call and outlive it.
 */
#include "tarnwick/convert/process_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "image_test_util.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

// Steps that do something visible and cheap: the upscale enlarges, the background removal
// adds an alpha band, the rest hand back the pixels unchanged. Each records the size it saw.
class FakeAi : public FileAi {
public:
    // Mutable because the FileAi methods are const and still have to log. An entry is the step
    // name and the size it received, such as "upscale 20x10".
    mutable std::vector<std::string> calls;
    // Holds the name a step passes to seen(), such as "remove". While it is empty it equals no
    // step name, so no step fails.
    std::optional<std::string> fail_step;
    // Runs inside the step, after the call is logged and before the failure check. Tests use it to
    // look at the lock or to request cancellation at that moment.
    std::function<void()> during_step;

    Result<img::Image> upscale(const img::Image& image, uint32_t factor, const CancelToken*,
                               const ProgressSink& tiles) const override {
        // TRY returns the error at once, so a step told to fail is logged but reports no tiles and
        // makes no image.
        TRY(seen("upscale", image));
        // These two reports become "progress 0 1/2" and "progress 0 2/2" in the stage test. The
        // other steps report nothing.
        tiles.report(1, 2);
        tiles.report(2, 2);
        // The resize is real, so later steps and the output file show the new size: 20x10 with
        // factor 4 becomes 80x40.
        return img::resize_exact(image, img::width_of(image) * factor, img::height_of(image) * factor,
                                 img::Filter::Lanczos3);
    }
    Result<img::Image> blur_background(const img::Image& image, float, const CancelToken*) const override {
        TRY(seen("blur", image));
        return image;
    }
    Result<img::Image> remove_background(const img::Image& image, std::optional<float>,
                                         const CancelToken*) const override {
        TRY(seen("remove", image));
        // Size stays the same; the layout change gives the later stages an image with alpha, as a
        // real removal would.
        return img::convert_layout(image, PixelLayout::Rgba8);
    }
    Result<img::Image> smart_crop(const img::Image& image, const CancelToken*) const override {
        TRY(seen("crop", image));
        return image;
    }
    Result<img::Image> privacy_blur(const img::Image& image, float, std::optional<float>,
                                    const CancelToken*) const override {
        TRY(seen("privacy", image));
        return image;
    }

private:
    // The order matters: log, then callback, then failure. A failing or cancelling step therefore
    // still appears in calls, which lets the tests tell "ran and failed" from "never reached".
    Status seen(const std::string& step, const img::Image& image) const {
        calls.push_back(step + " " + std::to_string(img::width_of(image)) + "x" + std::to_string(img::height_of(image)));
        if (during_step) during_step();
        if (fail_step == step) return Error("boom");
        return {};
    }
};

// Turns stage events into text lines in one list, so a single vector comparison checks their
// content, their order and how progress falls between start and end. Stages appear as their
// integer values.
class StageLog : public FileStageSink {
public:
    std::vector<std::string> lines;
    void started(FileStage s) override { lines.push_back("start " + std::to_string(int(s))); }
    void progress(FileStage s, uint64_t done, uint64_t total) override {
        lines.push_back("progress " + std::to_string(int(s)) + " " + std::to_string(done) + "/" + std::to_string(total));
    }
    void finished(FileStage s) override { lines.push_back("end " + std::to_string(int(s))); }
};

// A file that can't be decoded fails the test here without ending it, and gives 0x0, so the
// caller's size comparison also fails instead of reading an image that isn't there.
std::pair<uint32_t, uint32_t> size_of(const fs::path& p) {
    auto im = img::decode_file(p);
    EXPECT_TRUE(im.ok()) << p;
    return im.ok() ? std::pair{img::width_of(*im), img::height_of(*im)} : std::pair{0u, 0u};
}

// The common starting request: one target format and rotation on. Output paths are passed without
// an extension; process_file adds it, so "up" with Png is looked for as "up.png".
ProcessFileRequest request(const fs::path& in, const fs::path& out, OutputFormat format) {
    ProcessFileRequest r;
    r.conversion.input_path = in;
    r.conversion.output_path = out;
    r.conversion.target_formats = {format};
    r.conversion.auto_rotate = true;
    return r;
}

// A photo stored sideways (EXIF orientation 6) is turned upright before its AI steps see it,
// as a plain conversion of it is.
TEST(ProcessFile, BackgroundEffectNames) {
    // The match is exact. Different case, a trailing space or two names run together give None,
    // the same as an unknown or empty name, and not an error.
    const std::pair<const char*, BackgroundEffect> cases[] = {
        {"blur", BackgroundEffect::Blur},  {"remove", BackgroundEffect::Remove}, {"none", BackgroundEffect::None},
        {"", BackgroundEffect::None},      {"Blur", BackgroundEffect::None},     {"REMOVE", BackgroundEffect::None},
        {"blur ", BackgroundEffect::None}, {"replace", BackgroundEffect::None},  {"blurremove", BackgroundEffect::None},
    };
    for (const auto& [name, effect] : cases) EXPECT_EQ(background_effect_from_name(name), effect) << '"' << name << '"';
}

TEST(ProcessFile, AiStepsSeeTheUprightPhoto) {
    Scratch dir;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    // Tag 274 is the EXIF orientation, type 3 is a 16-bit integer, and 6 means the stored picture
    // needs a quarter turn, which swaps width and height.
    write_bytes(dir / "rot.jpg", with_exif(plain, build_tiff({{274, 3, {6}, {}}})));
    FakeAi ai;
    // With rotation the stored 40x30 reaches the upscale as 30x40 and is written as 60x80. Without
    // it the step sees 40x30 and the file is 80x60.
    for (const bool rotate : {true, false}) {
        // The fake is shared by both passes, so the first pass's entry has to go before the second
        // is compared.
        ai.calls.clear();
        auto r = request(dir / "rot.jpg", dir / (rotate ? "up" : "stored"), OutputFormat::Png);
        r.conversion.auto_rotate = rotate;
        r.ai.upscale_factor = 2;
        // The hook order is AI steps, device lock, stage sink, callback before conversion. With
        // the lock function empty, steps run without taking one.
        auto done = process_file(r, nullptr, {&ai, {}, nullptr, {}});
        ASSERT_TRUE(done.ok()) << done.error().full();
        EXPECT_EQ(ai.calls, (std::vector<std::string>{rotate ? "upscale 30x40" : "upscale 40x30"}));
        EXPECT_EQ(size_of(dir / (rotate ? "up.png" : "stored.png")),
                  rotate ? (std::pair{60u, 80u}) : (std::pair{80u, 60u}));
        EXPECT_EQ(done->input_path, dir / "rot.jpg");
    }
}

// Pixels through the AI route come out as the same file bytes as the file itself converted,
// whatever the format: nothing of the steps' image metadata reaches the encoders.
TEST(ProcessFile, InMemoryRouteWritesWhatTheFileRouteWrites) {
    Scratch dir;
    // Colour, 16-bit with alpha, and gray: inputs that make the encoders deal with different
    // channel counts and depths.
    const struct {
        const char* name;
        PixelLayout layout;
    } inputs[] = {{"rgb.png", PixelLayout::Rgb8}, {"rgba16.png", PixelLayout::Rgba16}, {"gray.png", PixelLayout::L8}};
    FakeAi ai;
    for (const auto& in : inputs) {
        write_bytes(dir / in.name, *img::encode_png(pattern(90, 60, in.layout, 0.5)));
        for (const OutputFormat f : {OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::WebP, OutputFormat::Tiff,
                                     OutputFormat::Gif, OutputFormat::Bmp, OutputFormat::Ico}) {
            // The input is 90 wide, so the limit of 50 forces a resize, while the pass without a
            // limit compares plain encoding.
            for (const std::optional<uint32_t> max_width : {std::optional<uint32_t>(), std::optional<uint32_t>(50)}) {
                const std::string tag = std::string(in.name) + "_" + std::string(output_format_name(f)) +
                                        (max_width ? "_small" : "");
                auto file_route = request(dir / in.name, dir / ("file_" + tag), f);
                file_route.conversion.max_width = max_width;
                // Copied after the limit is set, so the two requests differ in nothing but the
                // output path and the AI step.
                auto ai_route = file_route;
                ai_route.conversion.output_path = dir / ("ai_" + tag);
                // The fake's privacy step hands its pixels back unchanged. It switches the work to
                // the in-memory route without altering the picture, which is what makes a byte
                // comparison fair.
                ai_route.ai.privacy_blur = true;
                // No hooks are passed: a request without AI steps needs no FileAi.
                auto a = process_file(file_route, nullptr);
                auto b = process_file(ai_route, nullptr, {&ai, {}, nullptr, {}});
                ASSERT_TRUE(a.ok() && b.ok()) << tag;
                ASSERT_EQ(a->output_paths.size(), 1u);
                EXPECT_EQ(read_bytes(a->output_paths[0]), read_bytes(b->output_paths[0])) << tag;
            }
        }
    }
}

TEST(ProcessFile, StepsRunInOrderUnderTheDeviceLockWithTheirStages) {
    Scratch dir;
    write_bytes(dir / "a.png", *img::encode_png(pattern(20, 10, PixelLayout::Rgb8)));
    FakeAi ai;
    StageLog stages;
    // locks counts how often the lock was taken, held how many guards are alive now.
    int locks = 0, held = 0;
    // A shared_ptr built from a null pointer and a deleter still runs that deleter when its last
    // copy goes, so dropping the guard lowers held even though it points at nothing.
    ProcessFileHooks hooks{&ai, [&]() -> Result<std::shared_ptr<void>> {
                               ++locks;
                               ++held;
                               return std::shared_ptr<void>(nullptr, [&](void*) { --held; });
                           },
                           &stages,
                           {}};
    // Checked from inside the steps: 0 would mean a step ran without the lock, 2 that an earlier
    // guard was still alive.
    ai.during_step = [&] { EXPECT_EQ(held, 1); };
    auto r = request(dir / "a.png", dir / "out", OutputFormat::WebP);
    r.ai.upscale_factor = 4;
    // One setting, two steps: the blur runs first and the removal works on its result. That is why
    // four settings give five calls.
    r.ai.background = BackgroundEffect::BlurThenRemove;
    r.ai.smart_crop = true;
    r.ai.privacy_blur = true;
    auto done = process_file(r, nullptr, hooks);
    ASSERT_TRUE(done.ok()) << done.error().full();
    // The upscale comes first and sees 20x10; the steps after it get its 80x40 result, which shows
    // that each step works on the output of the one before.
    EXPECT_EQ(ai.calls, (std::vector<std::string>{"upscale 20x10", "blur 80x40", "remove 80x40", "crop 80x40",
                                                  "privacy 80x40"}));
    // The lock is taken once per step and not once per file, so other work can have the device
    // between steps.
    EXPECT_EQ(locks, 5);
    EXPECT_EQ(held, 0);
    // Stages 0 to 4 match the five AI calls in order. Stage 5 has no AI call and starts after the
    // last step has ended. Progress lines appear in stage 0 alone because the fake reports tiles
    // nowhere else.
    EXPECT_EQ(stages.lines, (std::vector<std::string>{"start 0", "progress 0 1/2", "progress 0 2/2", "end 0", "start 1",
                                                      "end 1", "start 2", "end 2", "start 3", "end 3", "start 4",
                                                      "end 4", "start 5", "end 5"}));
    EXPECT_EQ(size_of(dir / "out.webp"), (std::pair{80u, 40u}));
}

// Work made from the pixels before their conversion (a job's thumbnail) sees them upright and
// after the steps, even when there are no steps; its failure ends the file before any output.
TEST(ProcessFile, BeforeConversionSeesTheFinalPixels) {
    Scratch dir;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    write_bytes(dir / "rot.jpg", with_exif(plain, build_tiff({{274, 3, {6}, {}}})));
    FakeAi ai;
    for (const bool with_step : {false, true}) {
        for (const bool fail : {false, true}) {
            const std::string tag = std::string(with_step ? "step" : "plain") + (fail ? "_fail" : "");
            auto r = request(dir / "rot.jpg", dir / tag, OutputFormat::Png);
            if (with_step) r.ai.upscale_factor = 2;
            std::vector<std::string> seen;
            // Built anew in each pass, since the callback below captures that pass's own variables
            // by reference.
            ProcessFileHooks hooks{&ai, {}, nullptr, {}};
            hooks.before_conversion = [&](const img::Image& image) -> Status {
                seen.push_back(std::to_string(img::width_of(image)) + "x" + std::to_string(img::height_of(image)));
                if (fail) return Error("no room for the thumbnail");
                return {};
            };
            auto done = process_file(r, nullptr, hooks);
            // Comparing the whole list also proves that the callback ran exactly once. The stored
            // 40x30 arrives upright as 30x40, or as 60x80 after the doubling.
            EXPECT_EQ(seen, std::vector<std::string>{with_step ? "60x80" : "30x40"}) << tag;
            if (fail) {
                ASSERT_FALSE(done.ok()) << tag;
                // The callback's error comes back as it was given, without the prefix that a
                // failing AI step gets.
                EXPECT_EQ(done.error().full(), "no room for the thumbnail");
                EXPECT_FALSE(fs::exists(dir / (tag + ".png"))) << tag;
            } else {
                ASSERT_TRUE(done.ok()) << tag << ": " << done.error().full();
                EXPECT_EQ(size_of(dir / (tag + ".png")), with_step ? (std::pair{60u, 80u}) : (std::pair{30u, 40u}));
            }
        }
    }
}

// Every route keeps the file's EXIF block when asked to, without its Orientation (the pixels
// are upright by then), and none when not asked; the original size is the file's on the file
// route and that of the upright picture the steps made on the others.
TEST(ProcessFile, ExifAndOriginalSizeOnEveryRoute) {
    Scratch dir;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    // Tag 271 is the camera maker, here the text "Cam". It is the field that should survive, next
    // to the orientation that should not.
    write_bytes(dir / "rot.jpg", with_exif(plain, build_tiff({{271, 2, {}, "Cam"}, {274, 3, {6}, {}}})));
    // One way through process_file: setup changes the common request to choose it, and original is
    // the size the result should report.
    struct Route {
        const char* name;
        std::function<void(ProcessFileRequest&)> setup;
        std::pair<uint32_t, uint32_t> original;
    };
    // The file route reports the stored 40x30. The others report the upright picture: 30x40 when
    // the size is untouched, 60x80 after the doubling.
    const Route routes[] = {
        {"file", [](ProcessFileRequest&) {}, {40, 30}},
        {"pixels", [](ProcessFileRequest& r) { r.from_pixels = true; }, {30, 40}},
        {"privacy", [](ProcessFileRequest& r) { r.ai.privacy_blur = true; }, {30, 40}},
        {"upscale", [](ProcessFileRequest& r) { r.ai.upscale_factor = 2; }, {60, 80}},
    };
    FakeAi ai;
    for (const auto& route : routes) {
        for (const bool keep : {true, false}) {
            const std::string name = std::string(route.name) + (keep ? "_kept" : "_dropped");
            auto r = request(dir / "rot.jpg", dir / name, OutputFormat::Jpeg);
            r.conversion.preserve_exif = keep;
            route.setup(r);
            auto done = process_file(r, nullptr, {&ai, {}, nullptr, {}});
            ASSERT_TRUE(done.ok()) << name << ": " << done.error().full();
            EXPECT_EQ(done->original_dimensions, route.original) << name;
            // Fields are keyed by a leading "0:" and the tag number, so "0:271" is the maker.
            const auto fields = parse_tiff(jpeg_exif_block(read_bytes(dir / (name + ".jpg"))));
            if (keep) {
                EXPECT_EQ(fields.count("0:271") ? fields.at("0:271") : "", "Cam") << name;
                // An orientation left in the block would make a viewer turn pixels that are
                // already upright.
                EXPECT_EQ(fields.count("0:274"), 0u) << name << ": the orientation is in the pixels";
            } else {
                EXPECT_TRUE(fields.empty()) << name;
            }
        }
    }
}

TEST(ProcessFile, FailuresAndCancellation) {
    Scratch dir;
    write_bytes(dir / "a.png", *img::encode_png(pattern(20, 10, PixelLayout::Rgb8)));
    // setup may change the request, the fake, the token and the hooks. error is the expected start
    // of the message, and calls shows how far the work got before it stopped.
    struct Case {
        const char* name;
        std::function<void(ProcessFileRequest&, FakeAi&, CancelToken&, ProcessFileHooks&)> setup;
        std::string error;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"failing step", [](auto& r, auto& ai, auto&, auto&) {
             r.ai.background = BackgroundEffect::Remove;
             // The crop comes after the removal, so its absence from the expected calls shows that
             // a failed step ends the sequence.
             r.ai.smart_crop = true;
             ai.fail_step = "remove";
         },
         "Background removal failed: boom", {"remove 20x10"}},
        {"blur", [](auto& r, auto& ai, auto&, auto&) {
             r.ai.background = BackgroundEffect::Blur;
             ai.fail_step = "blur";
         },
         "Background blur failed: boom", {"blur 20x10"}},
        {"cancel between steps", [](auto& r, auto& ai, auto& cancel, auto&) {
             r.ai.upscale_factor = 2;
             r.ai.privacy_blur = true;
             // The fake ignores the token it is given, so the upscale finishes normally and it is
             // process_file that notices the request before starting the privacy blur.
             ai.during_step = [&cancel] { cancel.request(); };
         },
         "Cancelled", {"upscale 20x10"}},
        {"device lock refused", [](auto& r, auto&, auto&, auto& hooks) {
             r.ai.smart_crop = true;
             // The lock is taken before the step, so a refusal leaves calls empty, and the message
             // starts with the lock's own text and no step name.
             hooks.lock_ai_device = []() -> Result<std::shared_ptr<void>> { return Error("GPU lock error: poisoned"); };
         },
         "GPU lock error: poisoned", {}},
        {"no AI models", [](auto& r, auto&, auto&, auto& hooks) {
             r.ai.smart_crop = true;
             // Asking for a step without models is an error; the step is not silently left out.
             hooks.ai = nullptr;
         },
         "AI steps were asked for without AI models", {}},
        {"unreadable input", [&dir](auto& r, auto&, auto&, auto&) {
             // Written during setup so that the file exists but holds no image: the load fails and
             // no step is called.
             write_bytes(dir / "bad.png", {1, 2, 3});
             r.conversion.input_path = dir / "bad.png";
             r.ai.smart_crop = true;
         },
         "Failed to load image: " + (dir / "bad.png").string(), {}},
    };
    for (const auto& c : cases) {
        // Fresh objects for each case, because a requested cancellation or a step set to fail
        // would carry over to the next one.
        FakeAi ai;
        CancelToken cancel;
        ProcessFileHooks hooks{&ai, {}, nullptr, {}};
        auto r = request(dir / "a.png", dir / "out", OutputFormat::Png);
        // Runs after the hooks are filled in, so a case can replace or clear one of them.
        c.setup(r, ai, cancel, hooks);
        auto done = process_file(r, &cancel, hooks);
        ASSERT_FALSE(done.ok()) << c.name;
        // Compares just the start of the message, which leaves room for an underlying cause after
        // it.
        EXPECT_TRUE(done.error().full().starts_with(c.error)) << c.name << ": " << done.error().full();
        EXPECT_EQ(ai.calls, c.calls) << c.name;
        // The cases share one output path, so a file written by an earlier case would also show up
        // here.
        EXPECT_FALSE(fs::exists(dir / "out.png")) << c.name;
    }
}

// An upscale whose result the size limits would shrink back to no more than the input is
// left out when asked; otherwise it runs.
TEST(ProcessFile, UpscaleLeftOutWhenTheLimitsUndoIt) {
    Scratch dir;
    write_bytes(dir / "a.png", *img::encode_png(pattern(40, 20, PixelLayout::Rgb8)));
    // The input is 40x20 and the factor 2, so the upscale gives 80x40. A width limit of 40 brings
    // that back to 40 wide, so it is skipped; 60 leaves a gain, so it runs. With 40 and 30
    // together it also runs: the height limit is above the input's 20 although the width limit
    // isn't above 40. With the flag off, the limit of 40 no longer prevents it.
    const struct {
        std::optional<uint32_t> max_width, max_height;
        bool only_when_enlarged;
        bool runs;
    } cases[] = {{40, std::nullopt, true, false}, {30, 10, true, false}, {60, std::nullopt, true, true},
                 {40, 30, true, true},            {40, std::nullopt, false, true}, {std::nullopt, std::nullopt, true, true}};
    for (const auto& c : cases) {
        FakeAi ai;
        auto r = request(dir / "a.png", dir / "out", OutputFormat::Png);
        r.conversion.max_width = c.max_width;
        r.conversion.max_height = c.max_height;
        r.ai.upscale_factor = 2;
        r.ai.upscale_only_when_enlarged = c.only_when_enlarged;
        // Each pass writes the same output; what is judged is whether the fake was called.
        ASSERT_TRUE(process_file(r, nullptr, {&ai, {}, nullptr, {}}).ok());
        EXPECT_EQ(ai.calls.size(), c.runs ? 1u : 0u) << debug_optional(c.max_width) << " " << debug_optional(c.max_height);
    }
}

}  // namespace
}  // namespace tarnwick
