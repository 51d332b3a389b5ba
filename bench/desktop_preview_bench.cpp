// The queue's preview of a photo: the page asks for an 80-pixel preview of every file added to
// the queue, so its processor time is paid once per file, while a batch may be starting.
// Process CPU time (the resampler's worker threads included) is the figure to read; wall
// time alone would hide work spread over threads.
//
//   build/bin/desktop_preview_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <string>

#include "bench_photo.hpp"
#include "commands/commands_previews.hpp"

namespace {

// Args: megapixels of the photo, preview box side.
void BM_QueuePreview(benchmark::State& state) {
    const std::string path = tarnwick::bench::photo_jpeg(int(state.range(0))).string();
    const auto box = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        auto url = tarnwick::desktop::get_thumbnail_data_url(path, box);
        if (!url.ok()) {
            state.SkipWithError(url.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(url->size());
    }
}

}  // namespace

BENCHMARK(BM_QueuePreview)
    ->Args({12, 80})
    ->Args({24, 80})
    ->Args({12, 400})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
