// Thumbnail rendering: one 4000x3000 RGB source in memory, each crop mode; and the whole
// thumbnail of a photo-sized JPEG file (decode, resize, encode) with each stage on its own,
// so that the share of each in a thumbnail run can be read off.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_photo.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"

namespace {
namespace fs = std::filesystem;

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

// Which part of a file's thumbnail each case times.
enum Stage { Whole, DecodeOnly, ResizeOnly };

// The command line's thumbnail of a JPEG: decode at full size, fit in a square box, JPEG
// at the default quality. Args: megapixels, box side, stage.
void BM_ThumbnailJpegFile(benchmark::State& state) {
    const fs::path path = tarnwick::bench::photo_jpeg(int(state.range(0)));
    const auto side = static_cast<std::uint32_t>(state.range(1));
    const auto stage = static_cast<Stage>(state.range(2));
    const tarnwick::ThumbnailParams params{side, side, tarnwick::CropMode::Scale, {}};
    const tarnwick::img::Image decoded = stage == ResizeOnly ? tarnwick::img::decode_file(path).value()
                                                             : tarnwick::img::Image();
    for (auto _ : state) {
        if (stage == DecodeOnly) {
            auto image = tarnwick::img::decode_file(path);
            benchmark::DoNotOptimize(image.value().width());
            continue;
        }
        const tarnwick::img::Image source = stage == ResizeOnly ? decoded : tarnwick::img::decode_file(path).value();
        vips::VImage thumb = tarnwick::render_thumbnail(source, params).value().copy_memory();
        if (stage == Whole) {
            auto bytes = tarnwick::img::encode_any(thumb, tarnwick::OutputFormat::Jpeg, {});
            benchmark::DoNotOptimize(bytes.value().size());
        }
        benchmark::DoNotOptimize(thumb.width());
    }
    state.SetLabel(stage == Whole ? "decode+resize+encode" : stage == DecodeOnly ? "decode" : "resize");
}

}  // namespace

BENCHMARK(BM_RenderThumbnail)
    ->ArgsProduct({{0, 1, 4}, {256, 1024}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ThumbnailJpegFile)
    ->ArgsProduct({{12, 24}, {128, 256, 512, 1024}, {Whole, ResizeOnly}})
    ->Args({12, 256, DecodeOnly})
    ->Args({24, 256, DecodeOnly})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
