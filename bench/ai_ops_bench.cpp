// Stages of the upscaler and the segmentation operations on the generated test models:
// pre-processing, model run and post-processing on a 1-megapixel picture, and the whole
// tiled x4 upscale of a 2000x1500 picture with its peak memory.
//
// Also: how long a raised cancel token takes to end a model run in progress (the test-only
// slow chain model, token raised 100 ms into a run of about 1.5 s).
//
//   build/bin/ai_ops_bench [--benchmark_filter=...]
// Models: TARNWICK_TEST_MODELS, else build/tests/models.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ai/ai_image_math.hpp"
#include "ai/run_watch.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"

using namespace tarnwick;
namespace am = tarnwick::aimath;

namespace {

// When the variable is set, its value is taken as it stands, and nothing here checks that the
// folder exists. A wrong path shows up later, as a null `processor()` or a skipped benchmark.
std::filesystem::path models_dir() {
    if (const char* env = std::getenv("TARNWICK_TEST_MODELS")) return env;
    return std::filesystem::path(TARNWICK_BINARY_DIR) / "tests" / "models";
}

// Created on the first call and shared by the benchmarks that use it. Callers ask for it before
// their timed loop, so loading is not measured. A failed creation is kept as null and not retried,
// so callers must test the pointer before using it.
std::shared_ptr<AIImageProcessor> processor() {
    static std::shared_ptr<AIImageProcessor> p = [] {
        // This has to come before `create`, so that a log path already chosen in the environment
        // wins and otherwise the bench's own path is in place while the processor is being built.
        if (!std::getenv("TARNWICK_SESSION_LOG")) setenv("TARNWICK_SESSION_LOG", "/tmp/tarnwick-bench-session.log", 1);
        auto r = AIImageProcessor::create(models_dir(), true, true, false);
        return r.ok() ? *r : nullptr;
    }();
    return p;
}

// A picture with edges and gradients, so no pass meets only flat areas.
ai::Image8 picture(uint32_t w, uint32_t h, uint32_t channels) {
    // `channels` must be at least 3, because the loop writes three bytes for every pixel. The
    // one-channel mask of the blur benchmark is filled by hand for that reason.
    ai::Image8 img(w, h, channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.at(x, y);
            // A checkerboard of 64-pixel squares. Pixel (500, 0) of a 1000-wide picture has 500 /
            // 64 = 7, which is odd, so it falls in a gradient square and its first byte is 500 *
            // 255 / 1000 = 127.
            const bool square = ((x / 64) + (y / 64)) % 2 == 0;
            p[0] = uint8_t(square ? 230 : (x * 255) / w);
            p[1] = uint8_t(square ? 220 : (y * 255) / h);
            p[2] = uint8_t(square ? 40 : 128);
            if (channels == 4) p[3] = 255;
        }
    return img;
}

// Peak resident memory of the process (MB), after resetting the mark.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel gives VmHWM in kB, so 204800 becomes 200. `stod` skips the blanks after the colon and
// stops at the unit. Read straight after `reset_peak()`, the value is the current resident size.
// It is 0 when the line is not found.
double peak_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Reports the peak resident memory of a benchmark, over the memory it started with.
struct PeakMemory {
    benchmark::State& state;
    double base;
    // Construct this after the inputs and models are ready and just before the loop. What is
    // already resident then goes into `base` and not into the growth.
    explicit PeakMemory(benchmark::State& s) : state(s) {
        reset_peak();
        base = peak_mb();
    }
    // Runs when the benchmark function returns, so the counters are filled in after the loop
    // without a further call. The inputs declared before this object are still alive then and
    // count in the peak.
    ~PeakMemory() {
        state.counters["peak_rss_mb"] = peak_mb();
        state.counters["peak_growth_mb"] = peak_mb() - base;
    }
};

// ---- Segmentation on 1 MP (1000 x 1000) -------------------------------------------------

void BM_SegPre_1MP(benchmark::State& state) {
    const ai::Image8 src = picture(1000, 1000, 4);
    const vips::VImage v = ai::image_of(src);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        // The resize and the conversion to floats are both inside the timing; making the source
        // picture is not.
        const ai::Image8 small = ai::resized_image8(v, 4, am::kSegSide, am::kSegSide, img::Filter::Lanczos3);
        auto t = am::seg_input_tensor(small);
        benchmark::DoNotOptimize(t.data());
    }
}
BENCHMARK(BM_SegPre_1MP)->Unit(benchmark::kMillisecond);

void BM_SegInference(benchmark::State& state) {
    auto p = processor();
    if (!p || !p->segmentation_session()) return state.SkipWithError("segmentation model not loaded");
    const ai::Image8 small = picture(am::kSegSide, am::kSegSide, 4);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        // The tensor is built afresh on each pass, so the reported time is that of
        // `seg_input_tensor` plus the model run.
        FloatTensor in{{1, 3, am::kSegSide, am::kSegSide}, am::seg_input_tensor(small)};
        auto out = p->segmentation_session()->run(in, false, "poisoned", nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SegInference)->Unit(benchmark::kMillisecond);

void BM_SegPost_RemoveBackground_1MP(benchmark::State& state) {
    std::vector<float> raw(am::kSegSide * am::kSegSide);
    // A repeating ramp from 0 to 319/320, which puts values on both sides of the 0.3 passed to
    // `apply_removal_alpha` below.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = float(i % 320) / 320.0f;
    const ai::Image8 src = picture(1000, 1000, 4);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        auto mask = am::seg_output_to_mask(raw.data(), {1, 1, am::kSegSide, am::kSegSide});
        // The mask comes out at the model's side length and has to reach the picture's 1000 x 1000
        // before the two can be combined.
        const ai::Image8 full = ai::resize(*mask, 1000, 1000, img::Filter::Lanczos3);
        // A fresh copy for each pass keeps `src` unchanged for the next one. Copying its 4,000,000
        // bytes is part of the measured time.
        ai::Image8 out = src;
        (void)am::apply_removal_alpha(out, full, 0.3f, nullptr);
        benchmark::DoNotOptimize(out.px.data());
    }
}
BENCHMARK(BM_SegPost_RemoveBackground_1MP)->Unit(benchmark::kMillisecond);

void BM_SegPost_BlurBackground_1MP(benchmark::State& state) {
    const ai::Image8 src = picture(1000, 1000, 4);
    ai::Image8 mask(1000, 1000, 1);
    // Goes through all 256 mask values, so the compositing meets both ends of the range and
    // everything between.
    for (size_t i = 0; i < mask.px.size(); ++i) mask.px[i] = uint8_t(i % 256);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        am::BlurPlan plan = am::plan_background_blur(1000, 1000, 10.0f);
        ai::Image8 blurred = ai::gaussian_blur(src, plan.sigma);
        auto out = am::composite_blurred_background(src, blurred, mask, nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SegPost_BlurBackground_1MP)->Unit(benchmark::kMillisecond);

void BM_SegmentForeground_1MP_EndToEnd(benchmark::State& state) {
    auto p = processor();
    if (!p || !p->segmentation_session()) return state.SkipWithError("segmentation model not loaded");
    const ai::Image8 src = picture(1000, 1000, 4);
    const vips::VImage v = ai::image_of(src);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        auto out = p->remove_background(v, std::nullopt);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SegmentForeground_1MP_EndToEnd)->Unit(benchmark::kMillisecond);

// ---- Upscaler stages: one 512 tile of a 1 MP picture, and the finishing passes ----------

void BM_UpscalePre_Tile512(benchmark::State& state) {
    const ai::Image8 tile = picture(512, 512, 3);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        auto t = am::tile_to_tensor(tile);
        benchmark::DoNotOptimize(t.data.data());
    }
}
BENCHMARK(BM_UpscalePre_Tile512)->Unit(benchmark::kMillisecond);

void BM_UpscaleInference_Tile512(benchmark::State& state) {
    auto p = processor();
    if (!p || !p->upscale_session()) return state.SkipWithError("upscale model not loaded");
    const ai::Image8 tile = picture(512, 512, 3);
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        FloatTensor in{{1, 3, 512, 512}, am::tile_to_tensor(tile).data};
        auto out = p->upscale_session()->run(in, false, "poisoned", nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_UpscaleInference_Tile512)->Unit(benchmark::kMillisecond);

void BM_UpscalePost_Tile512(benchmark::State& state) {
    // The size of the x4 result for one 512 tile: 3 planes of 2048 x 2048 floats, 48 MB.
    std::vector<float> out(3 * 2048 * 2048, 0.4f);
    am::TileAccumulator acc(2048, 2048);
    // Being done before `PeakMemory` starts, this also puts the accumulator's pages into the
    // baseline.
    acc.add(*am::tensor_to_tile(out.data(), {1, 3, 2048, 2048}, 512, 512, 512, 512), 0, 0);  // fault the pages in
    PeakMemory peak_memory(state);
    for (auto _ : state) {
        auto tile = am::tensor_to_tile(out.data(), {1, 3, 2048, 2048}, 512, 512, 512, 512);
        // Each pass adds at the same position, and the picture is never read back from the
        // accumulator, so that last step is not in the figure.
        acc.add(*tile, 0, 0);
        benchmark::DoNotOptimize(acc.ok());
    }
}
BENCHMARK(BM_UpscalePost_Tile512)->Unit(benchmark::kMillisecond);

void BM_UnsharpMask_4x1MP(benchmark::State& state) {
    // 4000 x 4000 is what a 1000 x 1000 picture becomes at x4, so these passes work on 16
    // megapixels.
    const ai::Image8 big = picture(4000, 4000, 3);
    PeakMemory peak_memory(state);
    // The returned picture is a temporary that dies at the end of the statement, so freeing it is
    // timed too.
    for (auto _ : state) benchmark::DoNotOptimize(am::unsharp_mask_luma(big, 0.8f, 0.35f)->px.data());
}
BENCHMARK(BM_UnsharpMask_4x1MP)->Unit(benchmark::kMillisecond);

void BM_TextSnap_4x1MP(benchmark::State& state) {
    const ai::Image8 big = picture(4000, 4000, 3);
    PeakMemory peak_memory(state);
    for (auto _ : state) benchmark::DoNotOptimize(am::text_snap(big)->px.data());
}
BENCHMARK(BM_TextSnap_4x1MP)->Unit(benchmark::kMillisecond);

// Time from raising the token to the run's return, 100 ms into the run.
void BM_CancelRunInProgress(benchmark::State& state) {
    HardwareConfig cpu{true, false, ExecutionProvider::CPU, uint64_t{2}, std::nullopt};
    auto session = build_ort_session(models_dir() / "slow" / "slow_chain.onnx", cpu);
    if (!session) return state.SkipWithError("slow chain model not loaded");
    const int64_t n = 512;
    for (auto _ : state) {
        FloatTensor in{{n, n}, std::vector<float>(size_t(n * n), 0.0f)};
        // Sets the diagonal, giving an identity matrix; row 2, for example, has its one at index 2
        // * 512 + 2 = 1026.
        for (int64_t i = 0; i < n; ++i) in.data[size_t(i * n + i)] = 1.0f;
        CancelToken token;
        std::atomic<bool> done{false};
        // Not atomic: the raiser writes it, and this thread reads it only after `join()`, which
        // orders the two.
        std::chrono::steady_clock::time_point raised;
        // Polls until a run is being watched, so the 100 ms count from the run's start and not
        // from the thread's. The time is stamped before the request, so raising the token is part
        // of the measured delay.
        std::thread raiser([&] {
            while (!done.load() && ort::watched_runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            raised = std::chrono::steady_clock::now();
            token.request();
        });
        const auto started = std::chrono::steady_clock::now();
        auto out = (*session)->run(in, false, "poisoned", &token);
        const auto returned = std::chrono::steady_clock::now();
        // Must come before the join. If the run returned without the raiser ever seeing it
        // watched, this flag is what ends the polling loop; otherwise the join would wait forever.
        done.store(true);
        raiser.join();
        if (out.ok()) state.counters["completed_runs"] += 1;
        else if (out.error().full() != "Cancelled") return state.SkipWithError(out.error().full().c_str());
        // Each run adds its share of the mean: ten runs of 150 ms add 15 each and the counter ends
        // at 150.
        state.counters["run_ms"] += std::chrono::duration<double, std::milli>(returned - started).count() / double(state.max_iterations);
        state.SetIterationTime(std::chrono::duration<double>(returned - raised).count());
    }
}
// The manual time leaves out the 100 ms wait. Left to choose, the library would repeat until these
// short times added up, so the count is fixed.
BENCHMARK(BM_CancelRunInProgress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Upscale4x_1MP_EndToEnd(benchmark::State& state) {
    auto p = processor();
    if (!p || !p->upscale_session()) return state.SkipWithError("upscale model not loaded");
    const ai::Image8 src = picture(1000, 1000, 3);
    const vips::VImage v = img::from_rgb8(src.px.data(), src.width, src.height);
    PeakMemory peak_memory(state);
    for (auto _ : state) benchmark::DoNotOptimize(p->upscale(v, 4));
}
BENCHMARK(BM_Upscale4x_1MP_EndToEnd)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Whole tiled x4 upscale of 2000 x 1500, with peak memory ----------------------------

void BM_Upscale_2000x1500_Memory(benchmark::State& state) {
    const uint32_t factor = uint32_t(state.range(0));
    auto p = processor();
    if (!p || !p->upscale_session()) return state.SkipWithError("upscale model not loaded");
    const ai::Image8 src = picture(2000, 1500, 3);
    const vips::VImage v = img::from_rgb8(src.px.data(), src.width, src.height);
    // Kept by hand instead of through `PeakMemory`, because the mark is reset inside the loop,
    // with the timer paused.
    double peak = 0, base = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        base = peak_mb();
        state.ResumeTiming();
        auto out = p->upscale(v, factor);
        if (!out.ok()) return state.SkipWithError(out.error().full().c_str());
        // Read while `out` is still alive, so the result counts in the peak.
        peak = std::max(peak, peak_mb());
    }
    state.counters["peak_rss_mb"] = peak;
    state.counters["rss_before_mb"] = base;
    // What the tiled run's own buffers come to: the four float planes and the 8-bit result
    // of the x4 canvas (of the halved input for x2).
    const uint32_t w = factor == 2 ? 1000 : 2000, h = factor == 2 ? 750 : 1500;
    // Calculated, not measured, for comparison with the peak. At x2, `w` and `h` are 1000 x 750,
    // since x4 of that gives the wanted 4000 x 3000.
    state.counters["acc_planes_mb"] = double(*am::accumulation_bytes(w, h)) / 1048576.0;
    // 16 is 4 x 4 output pixels for each input pixel. For 2000 x 1500 this gives 144,000,000
    // bytes, about 137 MB; for x2 about 34 MB. Starting with a double keeps the product out of
    // 32-bit arithmetic.
    state.counters["canvas_rgb_mb"] = 16.0 * w * h * 3.0 / 1048576.0;
}
BENCHMARK(BM_Upscale_2000x1500_Memory)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Defines `main`, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
