// Stages of the detection operations on a 1-megapixel image with the stand-in models:
// pre-processing (layout, letterbox resize, tensor fill), inference, post-processing
// (decoding, suppression), and the whole operations. Peak resident memory of the process
// is reported as a counter after each benchmark.
//
// Run: build/bin/ai_detection_bench [--benchmark_filter=...]
// Models: TARNWICK_TEST_MODELS, else the stand-ins written at build time beside bin/.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ai/ai_internal.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"

using namespace tarnwick;

namespace {

// An explicit TARNWICK_TEST_MODELS is returned unchecked. Otherwise the path is derived from the
// running binary, so the working directory does not matter: build/bin/ai_detection_bench loses its
// file name, then bin, and becomes build/tests/models. If the link cannot be read, `exe` is empty
// and the result is the relative path tests/models.
std::filesystem::path models_dir() {
    const char* dir = std::getenv("TARNWICK_TEST_MODELS");
    if (dir) return dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "tests" / "models";
}

// The function-local static builds the processor on the first call and shares it afterwards.
// Benchmarks fetch it before their timed loop, so building it is never part of a measured
// iteration.
std::shared_ptr<AIImageProcessor> processor() {
    static auto p = ai::build_processor(
        [] {
            // A fixed, CPU-only description is handed to the builder instead of probing the host,
            // so this input is the same on every machine.
            HardwareInfo info;
            info.cpu = {"bench", 8, 8, std::nullopt};
            info.memory = {16384, 8192};
            info.ai_accelerator = {true, ExecutionProvider::CPU, "CPU Execution Provider", "CPU"};
            return info;
        }(),
        models_dir(), false, false, true);
    return p;
}

// 1155 x 866 (1.0 MP) with a person, a car and a face painted on grey.
const vips::VImage& test_image() {
    static vips::VImage img = [] {
        ai::Image8 c(1155, 866, 4);
        std::fill(c.px.begin(), c.px.end(), 128);
        // Paints the half-open rectangle [x0, x0+w) by [y0, y0+h) without clipping, so callers
        // must stay inside 1155 x 866. The furthest edges used below are x = 900 and y = 650.
        auto paint = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
            for (uint32_t y = y0; y < y0 + h; ++y)
                for (uint32_t x = x0; x < x0 + w; ++x) {
                    uint8_t* p = c.at(x, y);
                    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
                }
        };
        paint(200, 150, 200, 400, 255, 0, 0);
        paint(600, 500, 300, 150, 0, 255, 0);
        // Must come after the red rectangle, because it overwrites part of it: x 250 to 329 and y
        // 160 to 249 lie within red's x 200 to 399 and y 150 to 549.
        paint(250, 160, 80, 90, 255, 0, 255);
        return ai::image_of(c);
    }();
    return img;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark for the whole
// process and never falls, so a benchmark also reports peaks reached by those run before it;
// filter to a single one to see its own.
void report_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}

FloatTensor detector_input(const vips::VImage& image) {
    const ai::Image8 rgba = ai::image8_of(image, 4);
    const ai::Letterbox box = ai::yolox_letterbox(rgba.width, rgba.height);
    const ai::Image8 resized = ai::resize(rgba, box.width, box.height, img::Filter::Lanczos3);
    // Every value starts at 114, and whatever the resized picture does not cover keeps it as
    // padding.
    FloatTensor t{{1, 3, 640, 640}, std::vector<float>(size_t(3) * 640 * 640, 114.0f)};
    ai::fill_bgr_planar(t.data.data(), resized, box.pad_x, box.pad_y);
    return t;
}

// Differs from the detector's input in two ways: the resize starts from the vips image without a
// full-size RGBA copy first, and the padding is 0 rather than 114.
FloatTensor face_input(const vips::VImage& image) {
    const ai::Letterbox box = ai::yunet_letterbox(uint32_t(image.width()), uint32_t(image.height()));
    const ai::Image8 resized = ai::resized_image8(image, 4, box.width, box.height, img::Filter::Lanczos3);
    FloatTensor t{{1, 3, 640, 640}, std::vector<float>(size_t(3) * 640 * 640, 0.0f)};
    ai::fill_bgr_planar(t.data.data(), resized, box.pad_x, box.pad_y);
    return t;
}

void BM_Detector_Preprocess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detector_input(test_image()));
    report_memory(state);
}

void BM_Detector_Inference(benchmark::State& state) {
    auto p = processor();
    // Prepared outside the loop, so only the session run is timed.
    FloatTensor input = detector_input(test_image());
    for (auto _ : state) {
        auto out = p->yolox_session()->run(input, false, "YOLOX session lock poisoned", nullptr);
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
    report_memory(state);
}

void BM_Detector_Postprocess(benchmark::State& state) {
    auto p = processor();
    FloatTensor input = detector_input(test_image());
    // One inference supplies the output that every iteration decodes again.
    auto out = p->yolox_session()->run(input, false, "YOLOX session lock poisoned", nullptr);
    // These dimensions must match test_image(), since they map the boxes back to it.
    const ai::Letterbox box = ai::yolox_letterbox(1155, 866);
    for (auto _ : state) {
        auto dets = ai::decode_yolox(out->front(), box, 1155, 866, 0.25f);
        // Suppression consumes `dets`, so each iteration has to decode afresh and the time covers
        // both steps.
        benchmark::DoNotOptimize(ai::sort_and_suppress(std::move(*dets), 0.45f));
    }
    report_memory(state);
}

void BM_Face_Preprocess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(face_input(test_image()));
    report_memory(state);
}

void BM_Face_Inference(benchmark::State& state) {
    auto p = processor();
    FloatTensor input = face_input(test_image());
    for (auto _ : state) {
        auto out = p->face_session()->run(input, true, "Face session lock poisoned", nullptr);
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
    report_memory(state);
}

void BM_Face_Postprocess(benchmark::State& state) {
    auto p = processor();
    FloatTensor input = face_input(test_image());
    auto out = p->face_session()->run(input, true, "Face session lock poisoned", nullptr);
    const ai::Letterbox box = ai::yunet_letterbox(1155, 866);
    for (auto _ : state) {
        // Takes the whole set of outputs, where the detector's decoder takes only the first.
        auto faces = ai::decode_yunet(*out, box, 1155, 866, 0.6f);
        benchmark::DoNotOptimize(ai::suppress_faces(std::move(*faces)));
    }
    report_memory(state);
}

// From here on the timings cover whole operations, starting from the full-size image each time.
void BM_DetectObjects(benchmark::State& state) {
    auto p = processor();
    for (auto _ : state) benchmark::DoNotOptimize(p->detect_objects(test_image(), {}));
    report_memory(state);
}

void BM_DetectFaces(benchmark::State& state) {
    auto p = processor();
    for (auto _ : state) benchmark::DoNotOptimize(p->detect_faces(test_image(), std::nullopt));
    report_memory(state);
}

void BM_PrivacyBlur(benchmark::State& state) {
    auto p = processor();
    for (auto _ : state) benchmark::DoNotOptimize(p->privacy_blur(test_image(), 10.0f, std::nullopt));
    report_memory(state);
}

void BM_SmartCrop(benchmark::State& state) {
    auto p = processor();
    for (auto _ : state) benchmark::DoNotOptimize(p->smart_crop(test_image()));
    report_memory(state);
}

}  // namespace

// Benchmarks run in this order by default. The first one never calls processor(), so its memory
// figure excludes the models, while later ones include them.
BENCHMARK(BM_Detector_Preprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detector_Inference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detector_Postprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Face_Preprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Face_Inference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Face_Postprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrivacyBlur)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmartCrop)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
