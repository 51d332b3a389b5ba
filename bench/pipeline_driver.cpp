// Runs the conversion pipeline for the benchmark script: one image, or every image of a
// folder on all cores, each to JPEG, PNG and WebP with a maximum width. Timing and memory
// are measured from outside (bench/pipeline_compare.py).
//
//   pipeline_driver one <input> <output base> <max width>
//   pipeline_driver folder <input folder> <output folder> <max width>
//   pipeline_driver decode <input>     (decodes into memory and stops: the decode's peak memory)

#include <oneapi/tbb/parallel_for_each.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/decode.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

ConversionConfig request(const fs::path& in, const fs::path& out, uint32_t max_width) {
    ConversionConfig c;
    c.input_path = in;
    c.output_path = out;
    c.target_formats = {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::WebP};
    c.quality = 80;
    c.max_width = max_width;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "decode") {
        auto im = img::decode_file(argv[2]);
        if (!im.ok()) {
            std::fprintf(stderr, "%s\n", im.error().full().c_str());
            return 1;
        }
        std::printf("%dx%d %d bands\n", im->width(), im->height(), im->bands());
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s one|folder <input> <output> <max width>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const uint32_t max_width = uint32_t(std::strtoul(argv[4], nullptr, 10));
    if (mode == "one") {
        auto r = convert_image_no_cancel(request(argv[2], argv[3], max_width));
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error().full().c_str());
            return 1;
        }
        return 0;
    }
    std::vector<fs::path> inputs;
    for (const auto& e : fs::directory_iterator(argv[2]))
        if (e.is_regular_file()) inputs.push_back(e.path());
    // Items run in parallel: one libvips thread per item, so threads do not multiply.
    set_image_concurrency(1);
    std::atomic<int> failures{0};
    const fs::path out_dir = argv[3];
    tbb::parallel_for_each(inputs.begin(), inputs.end(), [&](const fs::path& in) {
        auto r = convert_image_no_cancel(request(in, out_dir / in.stem(), max_width));
        if (!r.ok()) {
            std::fprintf(stderr, "%s: %s\n", in.c_str(), r.error().full().c_str());
            ++failures;
        }
    });
    return failures == 0 ? 0 : 1;
}
