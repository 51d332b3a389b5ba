// Thumbnail rendering: one 4000x3000 RGB source in memory, each crop mode; and the whole
// thumbnail of a photo-sized JPEG file (decode, resize, encode) with each stage on its own,
// so that the share of each in a thumbnail run can be read off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// A photo-like JPEG of `megapixels` (12: 4000x3000, 24: 6000x4000), written once per run:
// grain (noise blurred a little) in three independent channels, quality 88, as a camera
// file has detail everywhere rather than smooth ramps.
fs::path photo_jpeg(int megapixels) {
    static std::map<int, fs::path> made;
    if (auto it = made.find(megapixels); it != made.end()) return it->second;
    VIPS_INIT("thumbnail_bench");
    const int w = megapixels == 24 ? 6000 : 4000, h = megapixels == 24 ? 4000 : 3000;
    std::vector<vips::VImage> bands;
    for (int seed = 1; seed <= 3; ++seed)
        bands.push_back(vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 70.0)->set("mean", 128.0)
                                                           ->set("seed", seed))
                            .gaussblur(2.0));
    const fs::path path = fs::temp_directory_path() / ("thumbnail_bench_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(megapixels) + "mp.jpg");
    bands[0]
        .bandjoin({bands[1], bands[2]})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 88));
    if (made.empty())
        std::atexit([] {
            for (const auto& [mp, p] : made) fs::remove(p);
        });
    made[megapixels] = path;
    return path;
}

// Which part of a file's thumbnail each case times.
enum Stage { Whole, DecodeOnly, ResizeOnly };

// The command line's thumbnail of a JPEG: decode at full size, fit in a square box, JPEG
// at the default quality. Args: megapixels, box side, stage.
void BM_ThumbnailJpegFile(benchmark::State& state) {
    const fs::path path = photo_jpeg(int(state.range(0)));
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
