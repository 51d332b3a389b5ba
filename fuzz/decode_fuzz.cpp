// libFuzzer target for the decode path: the first byte picks the file extension (and so the
// decoder), the rest is the file. Decoding must fail with an error or succeed; the EXIF
// reader runs on the same bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarnwick/image/exif_handler.hpp"
#include "tarnwick/convert/pipeline.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* exts[] = {"jpg", "png", "webp", "tiff", "gif", "bmp", "ico"};
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("tarnwick-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    if (size < 1) return 0;
    const fs::path file = dir / (std::string("input.") + exts[data[0] % 7]);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    auto header = tarnwick::img::read_header(file);
    auto decoded = tarnwick::load_image(file);
    if (decoded.ok() && uint64_t(decoded->width()) * uint64_t(decoded->height()) <= 4096 * 4096) {
        auto rgba = tarnwick::img::to_rgba8(*decoded);
        (void)rgba;
    }
    auto orientation = tarnwick::read_exif_orientation(file);
    (void)header;
    (void)orientation;
    return 0;
}
