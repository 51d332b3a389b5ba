// libFuzzer target for our own GIF and BMP readers alone (no libvips around them, so each
// run is cheap): the first byte picks the reader, the rest is the file. A file must be
// refused or decoded; no read or write may leave the file or the image buffer.

#include <cstdint>
#include <vector>

#include "image/bmp_reader.hpp"
#include "image/gif_reader.hpp"

using namespace tarnwick::img::detail;

namespace {

// Larger images are refused by the decode limit before any reader runs.
constexpr uint64_t kMaxBytes = uint64_t(64) << 20;

template <class Layout, class Decode>
void run(const uint8_t* data, size_t size, const tarnwick::Result<Layout>& layout, Decode decode) {
    if (!layout.ok()) return;
    const uint64_t bytes = uint64_t(layout->width) * layout->height * uint64_t(layout->bands);
    if (bytes == 0 || bytes > kMaxBytes) return;
    std::vector<uint8_t> out(bytes);
    (void)decode(data, size, *layout, out.data(), [&](size_t from, size_t to) {
        if (from > to || to > size) __builtin_trap();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* file = data + 1;
    const size_t n = size - 1;
    if (data[0] & 1) run(file, n, scan_gif(file, n), decode_gif);
    else run(file, n, scan_bmp(file, n), decode_bmp);
    return 0;
}
