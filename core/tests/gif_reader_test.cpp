// GIF files are decoded by our own reader straight into the returned image. The reference
// is libvips' own GIF loader, which the converter used before: for every structure below the
// first frame must come out with the same size, the same bands and the same bytes.

#include <gtest/gtest.h>

#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/decode.hpp"

#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using namespace testutil;

// LZW codes of growing width, packed little-endian into 255-byte sub-blocks.
class CodeWriter {
public:
    void put(uint32_t code, int size) {
        acc_ |= uint64_t(code) << count_;
        count_ += size;
        while (count_ >= 8) {
            bytes_.push_back(uint8_t(acc_));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    std::vector<uint8_t> blocks() {
        if (count_ > 0) bytes_.push_back(uint8_t(acc_)), acc_ = 0, count_ = 0;
        std::vector<uint8_t> out;
        for (size_t at = 0; at < bytes_.size(); at += 255) {
            const size_t n = std::min<size_t>(255, bytes_.size() - at);
            out.push_back(uint8_t(n));
            out.insert(out.end(), bytes_.begin() + long(at), bytes_.begin() + long(at + n));
        }
        out.push_back(0);
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t acc_ = 0;
    int count_ = 0;
};

// Every index as a literal code, with a clear code often enough that the code width never
// grows: any index sequence, whatever the colour table holds.
std::vector<uint8_t> lzw_literals(const std::vector<uint8_t>& indices, int min_code) {
    const uint32_t clear = 1u << min_code, end = clear + 1;
    const int size = min_code + 1;
    const size_t run = std::max<size_t>(1, (size_t(1) << size) - end - 2);
    CodeWriter w;
    for (size_t at = 0; at < indices.size(); at += run) {
        w.put(clear, size);
        for (size_t k = at; k < std::min(indices.size(), at + run); ++k) w.put(indices[k], size);
    }
    w.put(end, size);
    return w.blocks();
}

// `pixels` of index 0, as an encoder writes a flat area: every code one pixel longer than the
// last until the table is full, then the longest code again and again. A huge frame stays a
// small file.
std::vector<uint8_t> lzw_flat(uint64_t pixels, int min_code) {
    const uint32_t clear = 1u << min_code, end = clear + 1;
    int size = min_code + 1;
    CodeWriter w;
    w.put(clear, size);
    w.put(0, size);
    uint64_t done = 1, len = 1;
    uint32_t next = end + 1, last = 0;
    while (done < pixels) {
        if (next < 4096) {
            w.put(next, size);
            last = next;
            len += 1;
            ++next;
            if (next == (1u << size) && size < 12) ++size;
        } else {
            w.put(last, size);
        }
        done += len;
    }
    w.put(end, size);
    return w.blocks();
}

struct Frame {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    bool interlaced = false;
    std::vector<uint8_t> local;  // RGB triples; a power of two of them, or none
    int transparent = -1;
    std::vector<uint8_t> indices;  // in file order (interlaced frames: pass order)
    int min_code = 8;
    std::vector<uint8_t> data;  // LZW sub-blocks; made from `indices` when empty
};

int table_bits(size_t entries) {
    int bits = 0;
    while ((2u << bits) < entries) ++bits;
    return bits;
}

std::vector<uint8_t> make_gif(uint16_t sw, uint16_t sh, const std::vector<uint8_t>& global,
                              const std::vector<Frame>& frames) {
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    auto put16 = [&](uint32_t v) { g.push_back(uint8_t(v)), g.push_back(uint8_t(v >> 8)); };
    put16(sw), put16(sh);
    g.push_back(global.empty() ? 0 : uint8_t(0x80 | table_bits(global.size() / 3)));
    g.push_back(0), g.push_back(0);
    g.insert(g.end(), global.begin(), global.end());
    for (const Frame& f : frames) {
        if (f.transparent >= 0) {
            for (uint8_t b : {0x21, 0xF9, 4, 1, 0, 0}) g.push_back(b);
            g.push_back(uint8_t(f.transparent));
            g.push_back(0);
        }
        g.push_back(0x2C);
        put16(f.x), put16(f.y), put16(f.w), put16(f.h);
        g.push_back(uint8_t((f.local.empty() ? 0 : 0x80 | table_bits(f.local.size() / 3)) | (f.interlaced ? 0x40 : 0)));
        g.insert(g.end(), f.local.begin(), f.local.end());
        g.push_back(uint8_t(f.min_code));
        const auto data = f.data.empty() ? lzw_literals(f.indices, f.min_code) : f.data;
        g.insert(g.end(), data.begin(), data.end());
    }
    g.push_back(0x3B);
    return g;
}

std::vector<uint8_t> palette(size_t entries, int seed) {
    std::vector<uint8_t> p;
    for (size_t k = 0; k < entries; ++k)
        for (int c = 0; c < 3; ++c) p.push_back(uint8_t((k * 37 + size_t(c) * 91 + size_t(seed) * 13) % 256));
    return p;
}

std::vector<uint8_t> indices(size_t n, uint32_t modulo, int seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t((k * 7 + k / 5 + size_t(seed)) % modulo);
    return v;
}

Frame full(uint16_t w, uint16_t h, uint32_t colours) { return Frame{0, 0, w, h, false, {}, -1, indices(size_t(w) * h, colours), 8, {}}; }

vips::VImage library_decode(const std::vector<uint8_t>& bytes) {
    VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
    auto im = vips::VImage::gifload_buffer(blob).copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    return im;
}

TEST(GifReader, FirstFrameMatchesTheLibraryLoader) {
    Scratch dir;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"opaque", make_gif(61, 37, palette(256, 1), {full(61, 37, 256)})});
    cases.push_back({"small table", make_gif(23, 9, palette(4, 2), {[] {
                                                     Frame f = full(23, 9, 4);
                                                     f.min_code = 2;
                                                     return f;
                                                 }()})});
    {
        Frame f = full(30, 20, 16);
        f.transparent = 3;
        cases.push_back({"transparent index", make_gif(30, 20, palette(16, 3), {f})});
    }
    {
        // Rows stored in interlace order: 0, 8, 16, ..., 4, 12, ..., 2, 6, ..., 1, 3, ...
        Frame f = full(17, 29, 64);
        f.interlaced = true;
        cases.push_back({"interlaced", make_gif(17, 29, palette(64, 4), {f})});
    }
    {
        // A frame smaller than the screen, at an offset, with its own colours; the rest of
        // the canvas is transparent, and so the image has alpha only when a frame asks.
        Frame f{5, 7, 20, 10, false, palette(32, 5), -1, indices(200, 32), 8, {}};
        cases.push_back({"offset frame", make_gif(40, 30, palette(8, 6), {f})});
        f.transparent = 0;
        cases.push_back({"offset transparent frame", make_gif(40, 30, palette(8, 6), {f})});
        Frame interlaced{3, 1, 9, 11, true, {}, 2, indices(99, 8), 8, {}};
        cases.push_back({"offset interlaced frame", make_gif(15, 13, palette(8, 7), {interlaced})});
    }
    {
        // Transparency declared only by a later frame still gives the first frame alpha.
        Frame second = full(12, 12, 4);
        second.transparent = 1;
        cases.push_back({"later frame transparent", make_gif(12, 12, palette(4, 8), {full(12, 12, 4), second})});
    }
    {
        // Indexes past the end of the colour table, and a file with no colour table at all.
        Frame f = full(16, 16, 256);
        cases.push_back({"index past table", make_gif(16, 16, palette(4, 9), {f})});
        cases.push_back({"no colour table", make_gif(16, 16, {}, {f})});
        f.transparent = 200;
        cases.push_back({"no colour table, transparent", make_gif(16, 16, {}, {f})});
    }
    {
        // A first frame larger than the screen grows the canvas; a screen size some writers
        // store whatever the image (640x480) is replaced by the first frame's extent.
        Frame f{2, 3, 20, 10, false, {}, -1, indices(200, 16), 8, {}};
        cases.push_back({"frame past screen", make_gif(8, 8, palette(16, 10), {f})});
        cases.push_back({"stock screen size", make_gif(640, 480, palette(16, 10), {f})});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "in.gif";
        write_bytes(p, c.bytes);
        auto ours = img::decode_file(p);
        ASSERT_TRUE(ours.ok()) << ours.error().full();
        const auto theirs = library_decode(c.bytes);
        ASSERT_EQ(ours->width(), theirs.width());
        ASSERT_EQ(ours->height(), theirs.height());
        ASSERT_EQ(ours->bands(), theirs.bands());
        EXPECT_EQ(img::raw_bytes(*ours), img::raw_bytes(theirs));
        auto header = img::read_header(p);
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->width, uint32_t(theirs.width()));
        EXPECT_EQ(header->height, uint32_t(theirs.height()));
    }
}

TEST(GifReader, DamagedOrOversizedFilesAreRefused) {
    Scratch dir;
    const std::vector<uint8_t> good = make_gif(30, 20, palette(16, 1), {full(30, 20, 16)});
    auto cut = [&](size_t keep) { return std::vector<uint8_t>(good.begin(), good.begin() + long(keep)); };
    Frame bad_code = full(30, 20, 16);
    {
        // A code the table cannot hold yet, right after the first literal.
        CodeWriter w;
        w.put(256, 9), w.put(1, 9), w.put(400, 9), w.put(257, 9);
        bad_code.data = w.blocks();
    }
    Frame few = full(30, 20, 16);
    few.indices.resize(100);  // the data ends (end code) long before 600 pixels
    Frame wide_codes = full(30, 20, 16);
    wide_codes.min_code = 9;  // LZW codes wider than a GIF's 8-bit indexes allow
    Frame huge{0, 0, 20000, 20000, false, {}, -1, {}, 8, lzw_flat(20000ull * 20000ull, 8)};
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;  // the cause under "Failed to load image"
    };
    const std::vector<Case> cases = {
        {"cut in the image data", cut(good.size() / 2), "GIF image data ends before the frame is complete"},
        {"cut in the descriptor", cut(13 + 48 + 5), "GIF image data ends before the frame is complete"},
        {"no frame", make_gif(30, 20, palette(16, 1), {}), "GIF file holds no image"},
        {"bad code", make_gif(30, 20, palette(16, 1), {bad_code}), "GIF image data ends before the frame is complete"},
        {"too few pixels", make_gif(30, 20, palette(16, 1), {few}), "GIF image data ends before the frame is complete"},
        {"codes wider than an index", make_gif(30, 20, palette(16, 1), {wide_codes}), "GIF decoding failed: Failed to read from given file"},
        {"over the decode limit", make_gif(20000, 20000, palette(2, 1), {huge}),
         "Image of 20000x20000 would need 1200000000 bytes to decode, more than the limit of 536870912 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "in.gif";
        write_bytes(p, c.bytes);
        ConversionConfig cfg;
        cfg.input_path = p;
        cfg.output_path = dir / "out";
        cfg.target_formats = {OutputFormat::Png};
        auto r = convert_image_no_cancel(cfg);
        ASSERT_FALSE(r.ok());
        const auto chain = r.error().chain();
        ASSERT_GE(chain.size(), 2u) << r.error().full();
        EXPECT_EQ(chain.front(), "Failed to load image: " + p.string());
        EXPECT_EQ(chain.back(), c.message) << r.error().full();
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

// The converter opens an image (for its size and any resize) and then asks for all of it: one
// decode, one block of pixels.
TEST(GifReader, OpenThenWholeDecodesOnce) {
    Scratch dir;
    const fs::path p = dir / "in.gif";
    write_bytes(p, make_gif(30, 20, palette(16, 1), {full(30, 20, 16)}));
    auto source = img::Source::open(p);
    ASSERT_TRUE(source.ok()) << source.error().full();
    auto opened = img::open_image(*source);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    auto whole = img::decode_whole(*source);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    EXPECT_EQ(VIPS_IMAGE_ADDR(opened->get_image(), 0, 0), VIPS_IMAGE_ADDR(whole->get_image(), 0, 0));
}

}  // namespace
}  // namespace tarnwick
