// Upscaling, background removal and background blur, end to end on the generated stand-in
// models: the upscaler enlarges by nearest neighbour (and refuses sizes that are not
// multiples of 8), the segmentation model's foreground is the pixel's brightness.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_image_math.hpp"
#include "ai/run_watch.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick//ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"
#include "ai/ai_internal.hpp"
#include "tarnwick/logging/session_log.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
namespace am = tarnwick::aimath;

namespace {

// The stand-in models the build generates (TARNWICK_TEST_MODELS under ctest).
fs::path test_models_dir() {
    // The environment variable wins; without it the path falls back to the build tree, so the
    // binary also runs when it is started by hand.
    if (const char* env = std::getenv("TARNWICK_TEST_MODELS")) return env;
    return fs::path(TARNWICK_BINARY_DIR) / "tests" / "models";
}

// Fixture with one processor for the whole suite, so the models are loaded once. What differs per
// test is log_offset_, which marks where that test's log lines begin, and TARNWICK_TILE_SIZE,
// which TearDown clears. Tests must leave the shared processor usable, which is why lock poisoning
// is tested on a processor of its own further down.
class AiOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Kept by pointer because the directory must last from here to TearDownTestSuite, across
        // the separate fixture objects gtest builds for the tests.
        log_dir_ = new TempDir(std::move(*TempDir::create("tarnwick-ai-ops-log-")));
        // The log path is set and the log reset before the processor is created, so that messages
        // end up in the file that log_text() reads.
        setenv("TARNWICK_SESSION_LOG", (log_dir_->path() / "session.log").c_str(), 1);
        detail::reset_session_log_for_tests();
        // Values inherited from the calling shell would change tile counts and log lines that the
        // tests compare exactly.
        unsetenv("TARNWICK_TILE_SIZE");
        unsetenv("TWK_AI_LOAD");
        auto p = AIImageProcessor::create(test_models_dir(), true, true, false);
        ASSERT_TRUE(p.ok());
        processor_ = new std::shared_ptr<AIImageProcessor>(*p);
        // Both models must be present: with a session absent, the operations would only return
        // their "not loaded" errors.
        ASSERT_TRUE((*processor_)->upscale_session());
        ASSERT_TRUE((*processor_)->segmentation_session());
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, so the log directory outlasts the processor.
        delete processor_;
        delete log_dir_;
    }
    // The byte length of the log at this moment. new_log_lines() cuts there, which relies on the
    // file only growing during a test; substr throws if the file has become shorter than the
    // offset.
    void SetUp() override { log_offset_ = log_text().size(); }
    // Runs after a failed ASSERT too, so a tile size set by one test does not reach the next.
    void TearDown() override { unsetenv("TARNWICK_TILE_SIZE"); }

    const AIImageProcessor& ai() { return **processor_; }

    // Reads the file afresh on each call. If it cannot be opened, the result is an empty string,
    // which gives SetUp an offset of 0.
    static std::string log_text() {
        std::ifstream in(log_dir_->path() / "session.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Session-log messages written since the test began (time stamps cut off).
    std::vector<std::string> new_log_lines() {
        std::vector<std::string> out;
        std::istringstream in(log_text().substr(log_offset_));
        std::string line;
        while (std::getline(in, line)) {
            // The marker " [INFO] " is 8 characters long, hence pos + 8. A line without it is kept
            // whole, so it still counts in tests that compare the number of lines.
            auto pos = line.find(" [INFO] ");
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 8));
        }
        return out;
    }
    // Matches at the start of a line only: rfind with position 0 cannot find a later occurrence.
    // Callers can therefore leave off a varying tail such as a duration.
    bool logged(const std::string& prefix) {
        for (const auto& l : new_log_lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    static inline TempDir* log_dir_ = nullptr;
    static inline std::shared_ptr<AIImageProcessor>* processor_ = nullptr;
    size_t log_offset_ = 0;
};

// A picture whose pixel (x, y) has its own colour.
ai::Image8 pattern(uint32_t w, uint32_t h, uint32_t channels = 3) {
    ai::Image8 img(w, h, channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.at(x, y);
            // The bytes wrap at 256. As 5 and 3 are odd, the second byte fixes y modulo 256 and
            // the third then fixes x modulo 256, so colours repeat only every 256 pixels. A tile
            // pasted one 192-pixel step away from its place therefore shows as wrong colours.
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t((x ^ y) * 3);
            // Odd columns are fully transparent and even ones opaque, so neighbouring pixels
            // differ in alpha as well.
            if (channels == 4) p[3] = uint8_t(x % 2 ? 0 : 255);
        }
    return img;
}

vips::VImage to_vips(const ai::Image8& img) { return ai::image_of(img); }
// Asking for three channels drops any alpha, so colour checks work on RGB and RGBA results alike.
ai::Image8 rgb_of(const vips::VImage& v) { return ai::image8_of(v, 3); }
ai::Image8 rgba_of(const vips::VImage& v) { return ai::image8_of(v, 4); }

// Largest channel difference between `out` and the x4 nearest-neighbour enlargement of `in`.
int max_diff_from_nearest_x4(const ai::Image8& in, const ai::Image8& out) {
    // The loops run over the size of `out`, so it must be no larger than four times `in`; callers
    // assert the size first. Output pixel (7, 5) is compared with input pixel (1, 1). Only the
    // three colour channels count, and 0 means an exact enlargement.
    int worst = 0;
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - int(in.at(x / 4, y / 4)[c])));
    return worst;
}

}  // namespace

// Calls upscale_tiled() directly, since upscale() adds finishing passes that change pixels near
// edges and would spoil a comparison with plain nearest neighbour.
TEST_F(AiOps, TiledRunMatchesTheModelForOneTileAndForSeveral) {
    struct Case {
        uint32_t w, h;
        const char* tile_env;
        uint32_t tiles;
        int tolerance;  // the feathered mean of equal values may lose one step
    };
    // With 256-pixel tiles the step is 192. A width of 600 needs starts at 0, 192 and 384, because
    // two tiles reach only 448; a height of 300 needs 0 and 192. That gives 3 x 2 = 6 tiles, and 1
    // x 2 for the 37-pixel column.
    const Case cases[] = {
        {100, 50, nullptr, 1, 0},  // whole image, padded to 104x56 and cut back
        {600, 300, "256", 6, 1},   // 3 x 2 tiles of 256
        {37, 300, "256", 2, 1},    // a column of tiles narrower than the tile size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        // Both branches act, so a case never inherits the tile size of the one before it.
        if (c.tile_env) setenv("TARNWICK_TILE_SIZE", c.tile_env, 1);
        else unsetenv("TARNWICK_TILE_SIZE");
        const ai::Image8 in = pattern(c.w, c.h);
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        // Records each progress report as a (done, total) pair; the nullptr is the cancel flag,
        // unused here.
        auto out = ai().upscale_tiled(to_vips(in), nullptr, [&](uint32_t a, uint32_t b) { calls.emplace_back(a, b); });
        ASSERT_TRUE(out.ok()) << out.error().full();
        const ai::Image8 rgb = rgb_of(*out);
        ASSERT_EQ(rgb.width, c.w * 4);
        ASSERT_EQ(rgb.height, c.h * 4);
        EXPECT_LE(max_diff_from_nearest_x4(in, rgb), c.tolerance);
        // The two paths report differently: a whole-image run announces (0, 1) before the model
        // and (1, 1) after it, while a tiled run reports finished tiles only, from (1, n) to (n,
        // n).
        if (c.tiles == 1) {
            EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 1}}));
        } else {
            // Must be an ASSERT, because the loop below indexes `calls` up to the tile count.
            ASSERT_EQ(calls.size(), c.tiles);
            for (uint32_t i = 0; i < c.tiles; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, c.tiles));
        }
    }
    // Checked after the loop, since logged() searches the lines of all three cases; the sizes in
    // the text tie this one to the 600x300 case.
    EXPECT_TRUE(logged("AI: Tiled upscale 600x300 -> 2400x1200 (tile=256px overlap=32px step=192px "
                       "tiles=3x2=6 total) acc_buf_mb=44MB"));
    EXPECT_TRUE(logged("AI: Tiled upscale complete (6 tiles) inference_total="));
    EXPECT_TRUE(logged("AI: Tile 1 inference "));
    EXPECT_TRUE(logged("AI: Compositing 2400x1200 output took "));
}

TEST_F(AiOps, UpscaleFactorsSizesAndLayouts) {
    struct Case {
        uint32_t w, h, channels, factor, out_w, out_h;
    };
    // Factor 2 halves the picture, rounding down, and then runs the x4 model: 101 x 75 becomes 50
    // x 37 and then 200 x 148, not 202 x 150. A side of 1 stays 1 instead of halving to 0, so a 1
    // x 1 picture comes out as 4 x 4 for either factor.
    const Case cases[] = {
        {101, 75, 3, 2, 200, 148},  // halved to 50 x 37 first
        {1, 1, 3, 2, 4, 4},
        {1, 1, 3, 4, 4, 4},
        {40, 24, 4, 4, 160, 96},    // transparent input comes back opaque RGB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " x" << c.factor);
        auto out = ai().upscale(to_vips(pattern(c.w, c.h, c.channels)), c.factor);
        ASSERT_TRUE(out.ok()) << out.error().full();
        EXPECT_EQ(img::width_of(*out), c.out_w);
        EXPECT_EQ(img::height_of(*out), c.out_h);
        EXPECT_EQ(out->bands(), 3);
        EXPECT_EQ(out->format(), VIPS_FORMAT_UCHAR);
    }
    EXPECT_TRUE(logged("AI: 2x path - pre-downscaling 101x75 -> 50x37 before x4 model (intermediate buffer 1MB -> 0MB)"));
    // The picture has only a few thousand pixels, so its size in megapixels prints as 0.0 with one
    // decimal.
    EXPECT_TRUE(logged("AI: WARNING - Upscale running on CPU (no GPU detected). 2x upscale, effective input 0.0MP -> "
                       "1 tiles at 512px. Estimated time: 0-2min on CPU."));
    EXPECT_TRUE(logged("AI-OP START: Swin2SR Upscale 4x (40x24)"));
    EXPECT_TRUE(logged("AI-OP DONE: Swin2SR Upscale 4x (40x24)"));
}

TEST_F(AiOps, UpscaleKeepsFlatAreasThroughTheFinishingPasses) {
    // Blocks of one colour: after x4, the block centres keep their colour through the
    // sharpening and the text snap (both act on edges only).
    ai::Image8 in(32, 32, 3);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            uint8_t* p = in.at(x, y);
            // Two colours in a 2 x 2 checkerboard of 16-pixel blocks, which become 64-pixel blocks
            // after x4.
            const bool a = (x / 16 + y / 16) % 2 == 0;
            p[0] = a ? 200 : 30;
            p[1] = a ? 180 : 60;
            p[2] = a ? 20 : 90;
        }
    auto out = ai().upscale(to_vips(in), 4);
    ASSERT_TRUE(out.ok());
    const ai::Image8 rgb = rgb_of(*out);
    // Centres of three of the four output blocks, 32 pixels from the nearest edge. They map back
    // to input pixels (8, 8), (24, 8) and (24, 24), so both colours are covered.
    for (auto [x, y] : {std::pair{32u, 32u}, std::pair{96u, 32u}, std::pair{96u, 96u}})
        for (int c = 0; c < 3; ++c)  // each pass truncates its colour round trip once
            EXPECT_NEAR(rgb.at(x, y)[c], in.at(x / 4, y / 4)[c], 2);
}

TEST_F(AiOps, UpscaleErrorsAndCancel) {
    const vips::VImage small = to_vips(pattern(16, 16));
    auto bad = ai().upscale(small, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Upscale factor must be 2 or 4, got 3");
    // The factor is checked before anything is logged, so a refused call leaves no START line
    // without its DONE.
    EXPECT_TRUE(new_log_lines().empty());

    CancelToken flag;
    // Requested before the call, so the run has to notice the flag without any progress having
    // been made.
    flag.request();
    auto c = ai().upscale(small, 4, &flag);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "Cancelled");

    // A cancel request between two tiles ends the run: no further tile, no retry.
    setenv("TARNWICK_TILE_SIZE", "256", 1);
    // The token stays requested until it is reset; without this the next run would be cancelled at
    // its start.
    flag.reset();
    int calls = 0;
    auto mid = ai().upscale(to_vips(pattern(600, 300)), 4, &flag, [&](uint32_t done, uint32_t) {
        ++calls;
        // The request comes from inside the report for tile 2 of 6. If the run went on, a third
        // report would raise `calls` above 2.
        if (done == 2) flag.request();
    });
    ASSERT_FALSE(mid.ok());
    EXPECT_EQ(mid.error().message(), "Cancelled");
    EXPECT_EQ(calls, 2);
    // A cancelled run must not be taken for a failed one that deserves another attempt.
    EXPECT_FALSE(logged("AI: Retrying upscale"));
    EXPECT_FALSE(logged("AI-OP DONE: Swin2SR Upscale 4x (600x300)"));
}

// A cancel request that comes while a tile is in the model ends the run with that tile: it
// is neither blended nor reported, and no later tile starts.
TEST_F(AiOps, CancelDuringATileStopsTheRunThere) {
    // The picture is wider than one 1024-pixel tile, so there is a later tile that must not start.
    // A large tile also keeps the model busy while the other thread polls.
    setenv("TARNWICK_TILE_SIZE", "1024", 1);
    CancelToken flag;
    std::atomic<bool> finished{false};
    // Waits until a model run is under way and only then requests the cancel. `finished` is the
    // way out if upscale() returns before a run has been seen; without it the loop could spin
    // forever and join() would hang. It is atomic because two threads use it.
    std::thread raiser([&] {
        while (!finished.load() && ort::watched_runs() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        flag.request();
    });
    int calls = 0;
    auto r = ai().upscale(to_vips(pattern(2000, 1024)), 4, &flag, [&](uint32_t, uint32_t) { ++calls; });
    // Must come before join(), which waits for the polling loop to end.
    finished.store(true);
    raiser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cancelled");
    // Zero reports show that the tile in progress was dropped, not finished and counted.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(logged("AI: Tiled upscale complete"));
}

TEST_F(AiOps, UpscaleRefusesACanvasBeyondTheBuffers) {
    // 2 600 000 pixels wide: the x4 canvas would be wider than the image library allows.
    const std::vector<uint8_t> black(size_t(2'600'000) * 3, 0);
    auto r = ai().upscale(img::from_rgb8(black.data(), 2'600'000, 1), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Image too large to upscale: 2600000x1 -> 10400000x4 needs 753MB of buffers, beyond 10000000 pixels "
              "per side");
    // Another attempt with smaller tiles would not help, as the output canvas stays the same size.
    EXPECT_FALSE(logged("AI: Retrying upscale"));
}

TEST_F(AiOps, RemoveBackgroundFollowsTheMask) {
    // Left half white (foreground), right half black (background), with an alpha of 90
    // that the curve replaces.
    ai::Image8 in(400, 300, 4);
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x) {
            uint8_t* p = in.at(x, y);
            const uint8_t v = x < 200 ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = 90;
        }
    auto out = ai().remove_background(to_vips(in), std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error().full();
    EXPECT_EQ(out->bands(), 4);
    const ai::Image8 rgba = rgba_of(*out);
    // The samples lie 180 pixels from the border at x = 200, away from the soft transition that
    // resampling the mask leaves there.
    EXPECT_EQ(rgba.at(20, 150)[3], 255);
    EXPECT_EQ(rgba.at(380, 150)[3], 0);
    EXPECT_EQ(rgba.at(20, 150)[0], 255);  // colours stay
    EXPECT_EQ(rgba.at(380, 150)[0], 0);
    // The complete log of one call, in order. Entries are compared as prefixes because the
    // "complete in" line ends with a duration, and the count is asserted first, so an extra line
    // fails the test as well.
    const std::vector<std::string> expected = {
        "AI: Removing background with edge preservation",
        "AI-OP START: U2-Net Segmentation (remove bg)",
        "AI: Running U2-Net segmentation on 400x300 image (EP=CPU)",
        "AI: Segmentation complete in ",
        "AI-OP DONE: U2-Net Segmentation (remove bg)",
        "AI: Background removed with conservative threshold",
    };
    const auto lines = new_log_lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
}

TEST_F(AiOps, RemoveBackgroundThresholdsAndGreyLevels) {
    // A 320 x 320 picture is segmented without resampling: a grey level v gives the
    // mask v, and the alpha is the curve of the clamped threshold.
    auto alpha_for = [&](uint8_t grey, std::optional<float> threshold) {
        ai::Image8 in(320, 320, 3);
        std::fill(in.px.begin(), in.px.end(), grey);
        auto out = ai().remove_background(to_vips(in), threshold);
        EXPECT_TRUE(out.ok());
        return int(rgba_of(*out).at(160, 160)[3]);
    };
    for (uint8_t grey : {40, 100, 200}) {
        SCOPED_TRACE(int(grey));
        // Thresholds are clamped to 0.1 to 0.7, so 0.05 acts as 0.1 and 0.9 as 0.7; no threshold
        // at all means 0.3.
        EXPECT_EQ(alpha_for(grey, 0.05f), alpha_for(grey, 0.1f));
        EXPECT_EQ(alpha_for(grey, 0.9f), alpha_for(grey, 0.7f));
        EXPECT_EQ(alpha_for(grey, std::nullopt), alpha_for(grey, 0.3f));
        // Two steps of slack allow for rounding on the way through the model and the mask.
        EXPECT_NEAR(alpha_for(grey, std::nullopt), am::removal_alpha(grey, 0.3f), 2);
    }
    EXPECT_EQ(alpha_for(255, std::nullopt), 255);
    EXPECT_EQ(alpha_for(0, std::nullopt), 0);
}

TEST_F(AiOps, BlurBackgroundKeepsForegroundAndAlpha) {
    // Left: white foreground. Right: a fine dark checkerboard (background) that the blur
    // smooths out. Alpha 200 everywhere stays.
    ai::Image8 in(300, 200, 4);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x) {
            uint8_t* p = in.at(x, y);
            // The background alternates 0 and 60: dark enough for the brightness-driven model to
            // treat as background, yet with enough contrast for a blur to show.
            const uint8_t v = x < 150 ? 255 : ((x + y) % 2 ? 60 : 0);
            p[0] = p[1] = p[2] = v;
            p[3] = 200;
        }
    // Zero, negative and NaN strengths are accepted and still blur: each must pass the same
    // contrast check as 8. Only infinity is refused, below.
    for (float strength : {8.0f, 0.0f, -5.0f, std::nanf("")}) {
        SCOPED_TRACE(strength);
        auto out = ai().blur_background(to_vips(in), strength);
        ASSERT_TRUE(out.ok()) << out.error().full();
        const ai::Image8 rgba = rgba_of(*out);
        ASSERT_EQ(rgba.width, 300u);
        EXPECT_EQ(rgba.at(20, 100)[0], 255);
        EXPECT_EQ(rgba.at(20, 100)[3], 200);
        EXPECT_EQ(rgba.at(280, 100)[3], 200);
        // The checkerboard's neighbours were 0 and 60; blurred they come closer.
        const int a = rgba.at(280, 100)[0], b = rgba.at(281, 100)[0];
        EXPECT_LT(std::abs(a - b), 40) << a << " " << b;
    }
    EXPECT_TRUE(logged("AI: Blurring background (sigma=8)"));
    EXPECT_TRUE(logged("AI: Blurring background (sigma=-5)"));
    EXPECT_TRUE(logged("AI-OP DONE: U2-Net Segmentation (blur bg)"));
    // Moves the mark forward so that the emptiness check below sees only the refused call, not the
    // four runs above.
    log_offset_ = log_text().size();
    auto inf = ai().blur_background(to_vips(in), INFINITY);
    ASSERT_FALSE(inf.ok());
    EXPECT_EQ(inf.error().message(), "Invalid blur strength: inf");
    EXPECT_TRUE(new_log_lines().empty());
}

TEST_F(AiOps, SegmentationTakesAnyLayoutAndHonoursCancel) {
    // 16-bit grey in, 8-bit RGBA out; a 1 x 500 picture works too.
    vips::VImage grey16 = (vips::VImage::black(64, 48) + 40000).cast(VIPS_FORMAT_USHORT);
    grey16 = grey16.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    for (const vips::VImage& v : {grey16, to_vips(pattern(1, 500))}) {
        auto out = ai().remove_background(v, std::nullopt);
        ASSERT_TRUE(out.ok()) << out.error().full();
        EXPECT_EQ(out->bands(), 4);
        EXPECT_EQ(out->format(), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(img::width_of(*out), img::width_of(v));
        auto mask = ai().segment_foreground(v);
        ASSERT_TRUE(mask.ok());
        EXPECT_EQ(mask->bands(), 1);
        EXPECT_EQ(img::height_of(*mask), img::height_of(v));
    }
    log_offset_ = log_text().size();
    CancelToken flag;
    flag.request();
    // All three calls run while the list is built, before the loop body. Each must give up before
    // its first log line, as the check after the loop confirms.
    for (auto r : {ai().remove_background(grey16, 0.5f, &flag), ai().blur_background(grey16, 3.0f, &flag),
                   ai().segment_foreground(grey16, &flag)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Cancelled");
    }
    EXPECT_TRUE(new_log_lines().empty());
}

TEST(AiOpsWithoutModels, OperationsReportNotLoaded) {
    auto dir = TempDir::create("tarnwick-ai-ops-empty-");
    ASSERT_TRUE(dir.ok());
    setenv("TARNWICK_SESSION_LOG", (dir->path() / "session.log").c_str(), 1);
    detail::reset_session_log_for_tests();
    // Creation succeeds without any model files; the failure shows up only when an operation needs
    // its session.
    auto p = AIImageProcessor::create(dir->path() / "no-models", true, true, false);
    ASSERT_TRUE(p.ok());
    const vips::VImage v = to_vips(pattern(8, 8));
    struct Case {
        Result<vips::VImage> result;
        const char* message;
    };
    // The operations run while this table is initialised. The factor 5 row shows the order of the
    // checks: a bad factor is reported even when no upscale model is loaded.
    const Case cases[] = {
        {(*p)->upscale(v, 4), "Upscale model not loaded"},
        {(*p)->upscale(v, 2), "Upscale model not loaded"},
        {(*p)->upscale(v, 5), "Upscale factor must be 2 or 4, got 5"},
        {(*p)->blur_background(v, 5.0f), "Segmentation model not loaded"},
        {(*p)->remove_background(v, std::nullopt), "Segmentation model not loaded"},
        {(*p)->segment_foreground(v), "Segmentation model not loaded"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error().message(), c.message);
    }
}

TEST(AiOpsTileSize, GpuMemoryCapsTheTile) {
    auto dir = TempDir::create("tarnwick-ai-ops-gpu-");
    ASSERT_TRUE(dir.ok());
    setenv("TARNWICK_SESSION_LOG", (dir->path() / "session.log").c_str(), 1);
    detail::reset_session_log_for_tests();
    unsetenv("TARNWICK_TILE_SIZE");
    struct Case {
        std::optional<uint64_t> vram;
        uint32_t w, h, size;
        const char* cap_line;  // nullptr: no cap line
    };
    // The tile depends on picture size and GPU memory. The 4000 x 2500 picture starts from 1536,
    // cut to 384 with 6144 MB and to 512 when the memory is unknown, and left alone with 16384 MB.
    // The 800 x 600 picture gets 512 without a cut, so no cap line is expected.
    const Case cases[] = {
        {6144, 4000, 2500, 384, "AI: VRAM-aware tile cap applied: base=1536px capped=384px (vram=Some(6144)MB provider=DirectML)"},
        {std::nullopt, 4000, 2500, 512, "AI: VRAM-aware tile cap applied: base=1536px capped=512px (vram=NoneMB provider=DirectML)"},
        {16384, 4000, 2500, 1536, nullptr},
        {8192, 800, 600, 512, nullptr},
    };
    for (const auto& c : cases) {
        // A made-up hardware description takes the place of detection, so the result does not
        // depend on the machine running the test.
        HardwareInfo hw;
        hw.cpu.logical_cores = 4;
        hw.cpu.physical_cores = 2;
        hw.gpu = GpuInfo{"NVIDIA", "Test GPU", c.vram, true};
        hw.ai_accelerator = AiAcceleratorInfo{true, ExecutionProvider::DirectML, "DirectML Execution Provider",
                                              "Test GPU (NVIDIA)"};
        auto p = ai::build_processor(hw, dir->path() / "none", false, false, false);
        // The log is read before and after choose_tile_size(), and only the added part is
        // examined. Otherwise lines from building the processor or from earlier cases could
        // satisfy the checks.
        std::ifstream before(dir->path() / "session.log");
        const std::string head((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
        EXPECT_EQ(p->choose_tile_size(c.w, c.h), c.size);
        std::ifstream after(dir->path() / "session.log");
        const std::string all((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
        const std::string added = all.substr(head.size());
        // Works both ways: a cap line has to appear when the tile is cut and must be absent when
        // it is not.
        EXPECT_EQ(added.find("AI: VRAM-aware tile cap applied") != std::string::npos, c.cap_line != nullptr);
        if (c.cap_line) {
            EXPECT_NE(added.find(c.cap_line), std::string::npos) << added;
        }
        EXPECT_NE(added.find(fmt::format("AI: Adaptive tile size {}px for {}x{} image", c.size, c.w, c.h)),
                  std::string::npos);
    }
    // The variable wins over everything, and is the only size tried.
    setenv("TARNWICK_TILE_SIZE", "300", 1);
    EXPECT_EQ(tile_size_override(), std::optional<uint32_t>(300));
    setenv("TARNWICK_TILE_SIZE", "4097", 1);
    // A value above the accepted range is ignored, not clamped, and the override then counts as
    // unset.
    EXPECT_EQ(tile_size_override(), std::nullopt);
    unsetenv("TARNWICK_TILE_SIZE");
}

TEST(AiOpsPoisoned, PoisonedLocksFailTheirOperationsOnly) {
    auto dir = TempDir::create("tarnwick-ai-ops-poison-");
    ASSERT_TRUE(dir.ok());
    setenv("TARNWICK_SESSION_LOG", (dir->path() / "session.log").c_str(), 1);
    detail::reset_session_log_for_tests();
    unsetenv("TARNWICK_TILE_SIZE");
    // A processor of its own, because a poisoned lock stays poisoned and would break later tests
    // on a shared one.
    auto p = AIImageProcessor::create(test_models_dir(), true, true, false);
    ASSERT_TRUE(p.ok());
    const vips::VImage v = to_vips(pattern(64, 48));
    // A fault while the segmentation lock is held poisons it.
    EXPECT_THROW((void)(*p)->segmentation_session()->with_lock("x", [] { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    for (auto r : {(*p)->remove_background(v, std::nullopt), (*p)->blur_background(v, 4.0f)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Segmentation session lock poisoned");
    }
    EXPECT_TRUE((*p)->upscale(v, 4).ok());  // the other model keeps working

    EXPECT_THROW((void)(*p)->upscale_session()->with_lock("x", [] { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    // Small enough to run as a single whole image, so the lock error arrives without any tile
    // prefix.
    auto whole = (*p)->upscale(v, 2);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().message(), "Upscale session lock poisoned");
    setenv("TARNWICK_TILE_SIZE", "256", 1);
    // At 300 pixels wide the picture exceeds one 256-pixel tile, which forces the tiled path; its
    // error names the tile that failed.
    auto tiled = (*p)->upscale(to_vips(pattern(300, 40)), 4);
    // Cleared before the ASSERT, which would leave the test early on failure and keep the variable
    // set.
    unsetenv("TARNWICK_TILE_SIZE");
    ASSERT_FALSE(tiled.ok());
    EXPECT_EQ(tiled.error().full(), "Tile (0,0) inference failed: Upscale session lock poisoned");
}
