// Thumbnail rendering: one 4000x3000 RGB source, each crop mode, evaluated into memory.
#include <benchmark/benchmark.h>

#include <vector>

#include "tarnwick/convert/thumbnail.hpp"

namespace {

vips::VImage source_image() {
    static const vips::VImage image = [] {
        VIPS_INIT("thumbnail_bench");
        // A smooth pattern rather than a flat colour, so the resampler has real work.
        vips::VImage xy = vips::VImage::xyz(4000, 3000);
        vips::VImage r = (xy[0] * 255 / 4000).cast(VIPS_FORMAT_UCHAR);
        vips::VImage g = (xy[1] * 255 / 3000).cast(VIPS_FORMAT_UCHAR);
        vips::VImage b = ((xy[0] + xy[1]) % 256).cast(VIPS_FORMAT_UCHAR);
        return r.bandjoin({g, b})
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy_memory();
    }();
    return image;
}

void BM_RenderThumbnail(benchmark::State& state) {
    const auto mode = static_cast<tarnwick::CropMode>(state.range(0));
    const auto side = static_cast<std::uint32_t>(state.range(1));
    const vips::VImage src = source_image();
    const tarnwick::ThumbnailParams params{side, side, mode, {}};
    for (auto _ : state) {
        auto r = tarnwick::render_thumbnail(src, params);
        vips::VImage out = r.value().copy_memory();
        benchmark::DoNotOptimize(out.width());
    }
    state.SetLabel(std::string(tarnwick::enum_name(mode)));
}

}  // namespace

BENCHMARK(BM_RenderThumbnail)
    ->ArgsProduct({{0, 1, 4}, {256, 1024}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
