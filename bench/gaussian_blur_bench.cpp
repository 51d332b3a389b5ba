// The Gaussian blur on a 12-megapixel 8-bit RGB picture (4000 x 3000) at the strengths the
// background and privacy blurs use (10), and far beyond (100, 1000), plus the background
// blur's working size (at most 1024 on the long side) at the command line's extreme.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tarnwick/image/image_ops.hpp"

using namespace tarnwick;

namespace {

img::Image picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t((x ^ y) * 3);
            p[2] = uint8_t(((x / 64 + y / 64) % 2) * 200);
        }
    return img::from_raw(px.data(), w, h, img::PixelLayout::Rgb8);
}

void run(benchmark::State& state, uint32_t w, uint32_t h) {
    const img::Image src = picture(w, h);
    const double sigma = double(state.range(0));
    for (auto _ : state) {
        std::vector<uint8_t> out = img::raw_bytes(img::gaussian_blur(src, sigma));
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MPix/s"] = benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_GaussianBlur_12MP(benchmark::State& state) { run(state, 4000, 3000); }
BENCHMARK(BM_GaussianBlur_12MP)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GaussianBlur_640x480(benchmark::State& state) { run(state, 640, 480); }
BENCHMARK(BM_GaussianBlur_640x480)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
