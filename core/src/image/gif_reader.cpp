#include "image/gif_reader.hpp"

#include <gif_lib.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::img::detail {
namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// The position after a chain of data sub-blocks starting at `at` (after its terminator), or
// nullopt when the chain runs past the end of the file.
std::optional<size_t> after_sub_blocks(const uint8_t* d, size_t n, size_t at) {
    while (at < n && d[at] != 0) at += size_t(d[at]) + 1;
    if (at >= n) return std::nullopt;
    return at + 1;
}

// Bits of the LZW stream, read in place across its sub-blocks (the caller has checked that
// the chain ends inside the file).
class SubBlockBits {
public:
    SubBlockBits(const uint8_t* d, size_t at) : d_(d), at_(at) {}
    bool read(int size, uint32_t& code) {
        while (count_ < size) {
            while (left_ == 0) {
                if (d_[at_] == 0) return false;
                left_ = d_[at_++];
            }
            bits_ |= uint32_t(d_[at_++]) << count_;
            --left_;
            count_ += 8;
        }
        code = bits_ & ((1u << size) - 1);
        bits_ >>= size;
        count_ -= size;
        return true;
    }

private:
    const uint8_t* d_;
    size_t at_;
    size_t left_ = 0;
    uint32_t bits_ = 0;
    int count_ = 0;
};

// Number of pixels a frame's LZW data produces (counted, not decoded), stopping once
// `limit` is reached. libvips' loader fills a frame whose data runs out with transparent
// pixels instead of failing, so a frame that holds fewer pixels than it declares is caught
// here, before any decoder sees it.
uint64_t lzw_pixels(const uint8_t* d, size_t blocks_at, int min_code_size, uint64_t limit) {
    if (min_code_size < 1 || min_code_size > 11) return 0;
    const uint32_t clear = 1u << min_code_size, end = clear + 1;
    std::array<uint32_t, 4096> length;
    length.fill(1);
    int code_size = min_code_size + 1;
    uint32_t next = end + 1;
    int64_t prev = -1;
    uint64_t count = 0;
    SubBlockBits bits(d, blocks_at);
    uint32_t code = 0;
    while (count < limit && bits.read(code_size, code)) {
        if (code == clear) {
            code_size = min_code_size + 1;
            next = end + 1;
            prev = -1;
            continue;
        }
        if (code == end) break;
        if (prev < 0) {
            if (code >= clear) break;
            count += 1;
            prev = code;
            continue;
        }
        uint32_t len;
        if (code < next) len = length[code];
        else if (code == next) len = length[size_t(prev)] + 1;
        else break;  // a code the table does not hold yet: the data is damaged
        count += len;
        if (next < 4096) {
            length[next] = length[size_t(prev)] + 1;
            ++next;
            if (next == (1u << code_size) && code_size < 12) ++code_size;
        }
        prev = code;
    }
    return count;
}

// Frames beyond this many are not looked at for transparency, as libvips' loader stops there.
constexpr int kMaxFrames = 4097;

// Screen sizes that some writers store whatever the image's size; libvips' loader then takes
// the canvas from the first frame instead, and so do we, to give the same image.
bool screen_size_ignored(uint32_t w, uint32_t h) {
    static constexpr std::pair<uint32_t, uint32_t> kCommon[] = {{640, 480},  {640, 512},   {800, 600},
                                                                {1024, 768}, {1280, 1024}, {1600, 1200}};
    for (const auto& [cw, ch] : kCommon)
        if (w == cw && h == ch) return true;
    return w == 0 || h == 0 || w > 2048 || h > 2048;
}

}  // namespace

Result<GifLayout> scan_gif(const uint8_t* d, size_t n) {
    if (n < 6 || (std::memcmp(d, "GIF87a", 6) != 0 && std::memcmp(d, "GIF89a", 6) != 0))
        return Error("Not a GIF file (bad signature)");
    const Error damaged("GIF image data ends before the frame is complete");
    if (n < 13) return damaged;
    GifLayout g;
    g.width = le16(d + 6);
    g.height = le16(d + 8);
    if (screen_size_ignored(g.width, g.height)) g.width = g.height = 1;
    size_t i = 13;
    const uint8_t* global = nullptr;
    uint32_t global_count = 0;
    if (d[10] & 0x80) {
        global_count = 2u << (d[10] & 7);
        global = d + 13;
        i += 3 * size_t(global_count);
    }
    bool any_transparent = false;
    for (int frame = 0; frame < kMaxFrames; ++frame) {
        // Extensions: the graphic control block tells the frame's transparent colour.
        int transparent = -1;
        while (i < n && d[i] == 0x21) {
            if (i + 2 > n) {
                if (frame == 0) return damaged;
                break;
            }
            if (d[i + 1] == 0xF9 && i + 7 <= n && (d[i + 3] & 1)) transparent = d[i + 6];
            const auto after = after_sub_blocks(d, n, i + 2);
            if (!after) {
                i = n;
                break;
            }
            i = *after;
        }
        if (i >= n || d[i] != 0x2C) {
            // The trailer, junk or the end: no further frame.
            if (frame == 0) return Error("GIF file holds no image");
            break;
        }
        if (i + 11 > n) {
            if (frame == 0) return damaged;
            break;
        }
        const uint32_t x = le16(d + i + 1), y = le16(d + i + 3), w = le16(d + i + 5), h = le16(d + i + 7);
        const uint8_t packed = d[i + 9];
        i += 10;
        const uint8_t* local = nullptr;
        uint32_t local_count = 0;
        if (packed & 0x80) {
            local_count = 2u << (packed & 7);
            local = d + i;
            i += 3 * size_t(local_count);
        }
        if (i >= n) {
            if (frame == 0) return damaged;
            break;
        }
        const int min_code_size = d[i];
        const auto after = after_sub_blocks(d, n, i + 1);
        if (!after) {
            if (frame == 0) return damaged;
            break;
        }
        if (frame == 0) {
            if (lzw_pixels(d, i + 1, min_code_size, uint64_t(w) * h) < uint64_t(w) * h) return damaged;
            g.width = std::max(g.width, x + w);
            g.height = std::max(g.height, y + h);
            g.frame_x = x, g.frame_y = y, g.frame_w = w, g.frame_h = h;
            g.interlaced = (packed & 0x40) != 0;
            g.transparent = transparent;
            g.colours = local ? local : global;
            g.colour_count = local ? local_count : global_count;
        }
        any_transparent = any_transparent || transparent >= 0;
        i = *after;
    }
    g.bands = any_transparent ? 4 : 3;
    return g;
}

namespace {

// How far behind the decoder the file's bytes are given back.
constexpr size_t kReleaseStep = size_t(8) << 20;

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t at;
    const std::function<void(size_t, size_t)>* done_with;
    size_t released = 0;
};

int read_memory(GifFileType* gif, GifByteType* into, int want) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const size_t n = std::min(size_t(want < 0 ? 0 : want), in->size - in->at);
    std::memcpy(into, in->data + in->at, n);
    in->at += n;
    if (*in->done_with && in->at - in->released >= kReleaseStep) {
        (*in->done_with)(in->released, in->at);
        in->released = in->at;
    }
    return int(n);
}

// giflib's own text, which alone can read like a file-system failure ("Failed to read from
// given file" for a bad code size), after a word that says it is the image data.
Error gif_error(int code) {
    const char* text = GifErrorString(code);
    return Error(std::string("GIF decoding failed: ") + (text ? text : "unknown error"));
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

}  // namespace

Status decode_gif(const uint8_t* d, size_t n, const GifLayout& g, uint8_t* out,
                  const std::function<void(size_t, size_t)>& done_with) {
    MemoryInput input{d, n, 0, &done_with};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_memory, &err));
    if (!gif) return gif_error(err);
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_error(gif->Error);
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE) return Error("GIF file holds no image");
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gif_error(gif->Error);
        while (block)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gif_error(gif->Error);
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (uint32_t(desc.Left) != g.frame_x || uint32_t(desc.Top) != g.frame_y || uint32_t(desc.Width) != g.frame_w ||
        uint32_t(desc.Height) != g.frame_h)
        return Error("GIF frame descriptor does not match the file's structure");

    // The colour of every index: the frame's table (its own, else the file's), and where the
    // file has none, black and white for the first two; indexes the table does not cover are
    // transparent black, as in libvips' loader.
    std::array<std::array<uint8_t, 4>, 256> colours{};
    if (g.colours) {
        for (uint32_t k = 0; k < g.colour_count && k < 256; ++k)
            colours[k] = {g.colours[3 * k], g.colours[3 * k + 1], g.colours[3 * k + 2], 255};
    } else {
        colours[0] = {0, 0, 0, 255};
        colours[1] = {255, 255, 255, 255};
    }

    const size_t bands = size_t(g.bands), stride = size_t(g.width) * bands;
    // The canvas outside the frame is transparent black (black without alpha).
    for (uint32_t y = 0; y < g.height; ++y) {
        uint8_t* row = out + size_t(y) * stride;
        if (y < g.frame_y || y >= g.frame_y + g.frame_h) {
            std::memset(row, 0, stride);
            continue;
        }
        std::memset(row, 0, size_t(g.frame_x) * bands);
        const size_t right = size_t(g.frame_x + g.frame_w) * bands;
        std::memset(row + right, 0, stride - right);
    }
    if (g.frame_w == 0 || g.frame_h == 0) return {};

    std::vector<GifPixelType> line(g.frame_w);
    // Interlaced frames store every 8th row from 0, then from 4, every 4th from 2, every 2nd
    // from 1.
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    int pass = 0;
    uint32_t y = 0;
    for (uint32_t k = 0; k < g.frame_h; ++k) {
        if (g.interlaced) {
            while (y >= g.frame_h) {
                ++pass;
                y = kStart[pass];
            }
        } else {
            y = k;
        }
        if (DGifGetLine(gif.get(), line.data(), int(g.frame_w)) == GIF_ERROR) return gif_error(gif->Error);
        uint8_t* px = out + size_t(g.frame_y + y) * stride + size_t(g.frame_x) * bands;
        for (uint32_t x = 0; x < g.frame_w; ++x, px += bands) {
            const int index = line[x];
            if (index == g.transparent) {
                std::memset(px, 0, bands);
                continue;
            }
            std::memcpy(px, colours[size_t(index)].data(), bands);
        }
        if (g.interlaced) y += kStep[pass];
    }
    return {};
}

}  // namespace tarnwick::img::detail
