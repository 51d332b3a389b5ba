#pragma once
// A photo-like JPEG for benchmarks that read files: grain (noise blurred a little) in three
// independent channels, quality 88, as a camera file has detail everywhere rather than
// smooth ramps. 12 megapixels is 4000x3000, 24 is 6000x4000.

#include <unistd.h>

#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::bench {

// Written once per run and megapixel count into the temporary folder, removed at exit.
inline std::filesystem::path photo_jpeg(int megapixels) {
    static std::map<int, std::filesystem::path> made;
    if (auto it = made.find(megapixels); it != made.end()) return it->second;
    VIPS_INIT("bench");
    const int w = megapixels == 24 ? 6000 : 4000, h = megapixels == 24 ? 4000 : 3000;
    std::vector<vips::VImage> bands;
    for (int seed = 1; seed <= 3; ++seed)
        bands.push_back(vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 70.0)->set("mean", 128.0)
                                                           ->set("seed", seed))
                            .gaussblur(2.0));
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("bench_photo_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(megapixels) + "mp.jpg");
    bands[0]
        .bandjoin({bands[1], bands[2]})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 88));
    if (made.empty())
        std::atexit([] {
            for (const auto& [mp, p] : made) std::filesystem::remove(p);
        });
    made[megapixels] = path;
    return path;
}

}  // namespace tarnwick::bench
