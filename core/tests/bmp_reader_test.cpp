// BMP files are decoded by our own reader straight into the returned image. The reference is
// libvips' ImageMagick loader, which the converter used before: for every header, depth and
// storage below the pixels must be the same.

#include <gtest/gtest.h>

#include <functional>

#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/decode.hpp"

#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using namespace testutil;

// Input for make_bmp, which writes the fields as given without checking them against each other. A
// test can thus state a size, depth or colour count that the stored pixels do not match, which is
// how the damaged files below are built.
struct Bmp {
    uint32_t header = 40;  // 12, 40, 108 or 124 bytes
    int32_t width = 0, height = 0;  // a negative height stores the rows top-down
    int bits = 24;
    // Also steers make_bmp: with a 40-byte header, 3 and 6 put bit masks after it. The tests use 1
    // for RLE8 data, 2 for RLE4 data and 4 for the embedded JPEG case.
    uint32_t compression = 0;
    std::array<uint32_t, 4> masks{};  // in a V4/V5 header, or after an info header (bit masks)
    std::vector<uint8_t> palette;     // stored entries (BGR0, or BGR in the 12-byte header)
    // Stays 0 where the palette holds the full 2^bits entries; a shorter palette has to state its
    // count here.
    uint32_t colours_used = 0;
    std::vector<uint8_t> pixels;      // as stored
    int planes = 1;
};

// Builds the file in order: 14-byte file header, info header, masks, palette, pixels, with numbers
// stored low byte first. The pixel offset is summed before anything after it is written: a plain
// 24-bit file gives 14 + 40 = 54, and one with three masks after the header 66.
std::vector<uint8_t> make_bmp(const Bmp& b) {
    std::vector<uint8_t> out = {'B', 'M'};
    auto put16 = [&](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    // V4 and V5 headers hold the masks inside themselves, so they are appended for the 40-byte
    // header alone; the offset below counts these extra bytes.
    const bool masks_after = b.header == 40 && (b.compression == 3 || b.compression == 6);
    const size_t mask_bytes = masks_after ? (b.compression == 6 ? 16 : 12) : 0;
    const uint32_t offset = uint32_t(14 + b.header + mask_bytes + b.palette.size());
    put32(uint32_t(offset + b.pixels.size())), put32(0), put32(offset);
    put32(b.header);
    if (b.header == 12) {
        // The oldest header has 16-bit sizes and no room for compression or a colour count, so
        // those fields of b are ignored here.
        put16(uint32_t(b.width)), put16(uint32_t(b.height)), put16(uint32_t(b.planes)), put16(uint32_t(b.bits));
    } else {
        put32(uint32_t(b.width)), put32(uint32_t(b.height)), put16(uint32_t(b.planes)), put16(uint32_t(b.bits));
        put32(b.compression), put32(uint32_t(b.pixels.size())), put32(2835), put32(2835);
        put32(b.colours_used), put32(0);
        // The masks go in even when compression is 0, which lets a test store masks that are not
        // in use. Zeros then fill the header to its stated length: with 108 bytes, 60 are written
        // by this point and 48 zeros follow.
        if (b.header >= 108) {
            for (uint32_t m : b.masks) put32(m);
            put32(0x73524742);  // sRGB
            while (out.size() < 14 + b.header) out.push_back(0);
        }
        if (masks_after)
            for (size_t k = 0; k < mask_bytes / 4; ++k) put32(b.masks[k]);
    }
    out.insert(out.end(), b.palette.begin(), b.palette.end());
    out.insert(out.end(), b.pixels.begin(), b.pixels.end());
    return out;
}

// Rows as stored, each padded to 4 bytes: value(x, r) for the r-th stored row.
std::vector<uint8_t> rows(uint32_t w, uint32_t h, int bits, const std::function<uint32_t(uint32_t, uint32_t)>& value) {
    // Rounds the row's bits up to whole 32-bit words. 13 pixels of 24 bits are 312 bits, (312 +
    // 31) / 32 = 10 words, so 40 bytes: 39 of colour and 1 of padding.
    const size_t row_bytes = (size_t(w) * size_t(bits) + 31) / 32 * 4;
    std::vector<uint8_t> out(row_bytes * h, 0);
    for (uint32_t r = 0; r < h; ++r) {
        uint8_t* row = out.data() + r * row_bytes;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = value(x, r);
            if (bits < 8) {
                const size_t bit = size_t(x) * size_t(bits);
                // The leftmost pixel takes the highest bits of its byte: at 4 bits, x = 0 is
                // shifted by 4 and x = 1 by 0. The bits are OR-ed in, so the row must start as
                // zeros and v must fit in the given depth, or it would spill into the pixel to its
                // left.
                row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
            } else {
                // Low byte first: the 24-bit value 0x123456 is stored as 56 34 12.
                for (int k = 0; k < bits / 8; ++k) row[size_t(x) * size_t(bits / 8) + size_t(k)] = uint8_t(v >> (8 * k));
            }
        }
    }
    return out;
}

// Entry 0 is 11, 108, 205 and entry 1 is 64, 161, 2. As 53 is odd, the first byte differs between
// any two of up to 256 entries, so a pixel looked up at the wrong index shows as a wrong colour.
// The 12-byte header needs entry_bytes = 3, without the fourth zero byte.
std::vector<uint8_t> bmp_palette(size_t entries, int entry_bytes = 4) {
    std::vector<uint8_t> p;
    for (size_t k = 0; k < entries; ++k) {
        for (int c = 0; c < 3; ++c) p.push_back(uint8_t((k * 53 + size_t(c) * 97 + 11) % 256));
        if (entry_bytes == 4) p.push_back(0);
    }
    return p;
}

// Repeatable noise for pixel values: unsigned arithmetic wraps, so each run gets the same files.
// Callers cut the result to the depth they need, by a mask or a remainder; its lowest bit alone
// gives a checkerboard that starts with 1 at (0, 0).
uint32_t mix(uint32_t x, uint32_t y) { return x * 2654435761u ^ (y + 0x9e3779b9u) * 40503u; }

// Decodes the bytes through ImageMagick. vips loads lazily, so copy_memory runs the decode here
// and leaves an image with its own pixels; after that the reference to the copied input can be
// dropped.
vips::VImage library_decode(const std::vector<uint8_t>& bytes) {
    VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
    auto im = vips::VImage::magickload_buffer(blob).copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    return im;
}

// A valid uncompressed file with a 40-byte header, which the cases then alter. A negative h goes
// into the header as it is, while the number of stored rows is its absolute value. At 32 bits the
// noise fills the fourth byte too.
Bmp plain(int32_t w, int32_t h, int bits) {
    Bmp b;
    b.width = w, b.height = h, b.bits = bits;
    const uint32_t aw = uint32_t(w), ah = uint32_t(h < 0 ? -h : h);
    if (bits <= 8) b.palette = bmp_palette(size_t(1) << bits);
    // Shifting a 32-bit value by 32 is undefined, so the full mask is written out for that depth.
    const uint32_t keep = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    b.pixels = rows(aw, ah, bits, [=](uint32_t x, uint32_t y) { return mix(x, y) & keep; });
    return b;
}

// RLE8 data: runs, stored (absolute) stretches, moves, ends of lines and an early end.
std::vector<uint8_t> rle8_data() {
    // Made for a 12 x 6 image with 8 colours; the highest index used is 7. A pair is a count and
    // an index, and a count of 0 starts an escape. Stored stretches are padded to an even length,
    // so the one of 3 has an extra 0 and the one of 4 has none.
    return {5, 1, 3, 2,                 // row 0: 5 x colour 1, 3 x colour 2
            0, 3, 4, 5, 6, 0,           // 3 stored indexes, padded
            0, 0,                       // end of line (row 0 keeps 11 pixels; the rest skipped)
            12, 7,                      // row 1: whole
            0, 0,
            0, 2, 3, 1,                 // move 3 right, 1 up: row 2 untouched
            2, 3, 0, 0,                 // row 3: 2 x colour 3 from x = 3
            0, 4, 1, 2, 3, 4,           // row 4: 4 stored
            0, 1};                      // end of image (row 5 untouched)
}

// Also for 12 x 6, with 16 colours. A run alternates between the two halves of its byte, so 7,
// 0x12 gives 1 2 1 2 1 2 1. The 5 stored indexes take 3 bytes and one of padding, which fills row
// 0 with 7 + 5 = 12 pixels. The last run puts C D C at x = 1 to 3 of row 4.
std::vector<uint8_t> rle4_data() {
    return {7, 0x12, 0, 5, 0x34, 0x56, 0x70, 0,  // row 0: 1 2 1 2 1 2 1, then 3 4 5 6 7
            0, 0,
            12, 0xAB, 0, 0,                      // row 1
            0, 2, 1, 2,                          // move: skip row 2 partly, land in row 4 at x = 1
            3, 0xCD, 0, 1};
}

// Each case is built once as bytes; our reader gets them through a file and ImageMagick from
// memory. Size, band count and then raw bytes are compared, so pixels that run-length data skips
// must match as well.
TEST(BmpReader, PixelsMatchTheLibraryLoader) {
    Scratch dir;
    struct Case {
        std::string name;
        Bmp bmp;
    };
    std::vector<Case> cases;
    cases.push_back({"24-bit, padded rows", plain(13, 7, 24)});
    cases.push_back({"24-bit top-down", plain(13, -7, 24)});
    cases.push_back({"8-bit palette", plain(11, 6, 8)});
    {
        Bmp b = plain(11, 6, 8);
        // 20 entries instead of 256 move the pixels forward to offset 14 + 40 + 80 = 134. The
        // indexes are taken modulo 20 to stay inside the palette.
        b.palette = bmp_palette(20);
        b.colours_used = 20;
        b.pixels = rows(11, 6, 8, [](uint32_t x, uint32_t y) { return mix(x, y) % 20; });
        cases.push_back({"8-bit, 20 colours", b});
    }
    cases.push_back({"4-bit palette, odd width", plain(9, 5, 4)});
    cases.push_back({"1-bit palette", plain(13, 4, 1)});
    cases.push_back({"1-bit top-down", plain(21, -3, 1)});
    cases.push_back({"16-bit 5-5-5", plain(10, 4, 16)});
    {
        Bmp b = plain(10, 4, 16);
        b.compression = 3;
        b.masks = {0xF800, 0x07E0, 0x001F, 0};
        cases.push_back({"16-bit 5-6-5 masks", b});
        // The same pixels are read again under other masks. Compression is still 3, but with a
        // 124-byte header the masks now lie inside it, and the fourth one gives alpha.
        b.header = 124;
        b.masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
        cases.push_back({"16-bit 4-4-4-4 with alpha, V5", b});
    }
    cases.push_back({"32-bit, no masks", plain(7, 5, 32)});
    {
        // The fourth byte of a 32-bit pixel may be padding or alpha. Without masks it is tried as
        // noise (the case above), all zero and all 255; then zero again under a V4 header whose
        // mask declares it to be alpha. push_back copies b, so later changes leave earlier cases
        // alone.
        Bmp b = plain(7, 5, 32);
        b.pixels = rows(7, 5, 32, [](uint32_t x, uint32_t y) { return mix(x, y) & 0xFFFFFF; });
        cases.push_back({"32-bit, no masks, fourth byte zero", b});
        b.pixels = rows(7, 5, 32, [](uint32_t x, uint32_t y) { return mix(x, y) | 0xFF000000; });
        cases.push_back({"32-bit, no masks, fourth byte 255", b});
        b.pixels = rows(7, 5, 32, [](uint32_t x, uint32_t y) { return mix(x, y) & 0xFFFFFF; });
        b.header = 108;
        b.compression = 3;
        b.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        cases.push_back({"32-bit V4 alpha mask, alpha zero", b});
    }
    {
        Bmp b = plain(7, 5, 32);
        b.header = 108;
        b.compression = 3;
        b.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        cases.push_back({"32-bit with alpha, V4", b});
        // The alpha mask stays in the header, but compression 0 means that masks do not apply.
        b.header = 124;
        b.compression = 0;
        cases.push_back({"32-bit V5, alpha mask but no masks in use", b});
        // Back to masks after the header, now with red in the lowest byte. Three masks are written
        // for compression 3, so the fourth is not stored.
        b.header = 40;
        b.compression = 3;
        b.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0};
        cases.push_back({"32-bit masks in another order", b});
    }
    {
        Bmp b = plain(6, 4, 8);
        b.header = 12;
        // The palette of a 12-byte header has 3 bytes per entry, so 256 entries take 768 bytes and
        // the pixels start at 794.
        b.palette = bmp_palette(256, 3);
        cases.push_back({"oldest header, 8-bit", b});
        cases.push_back({"oldest header, 24-bit", [] {
                             Bmp c = plain(6, 4, 24);
                             c.header = 12;
                             return c;
                         }()});
    }
    {
        Bmp b;
        b.width = 12, b.height = 6, b.bits = 8, b.compression = 1;
        b.palette = bmp_palette(8);
        b.colours_used = 8;
        b.pixels = rle8_data();
        cases.push_back({"RLE8", b});
        // The size carries over from the RLE8 case. The palette is now the full 16 entries, so the
        // colour count returns to 0.
        b.bits = 4, b.compression = 2;
        b.palette = bmp_palette(16);
        b.colours_used = 0;
        b.pixels = rle4_data();
        cases.push_back({"RLE4", b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = make_bmp(c.bmp);
        const fs::path p = dir / "in.bmp";
        write_bytes(p, bytes);
        auto ours = img::decode_file(p);
        ASSERT_TRUE(ours.ok()) << ours.error().full();
        const auto theirs = library_decode(bytes);
        const bool same_shape = ours->width() == theirs.width() && ours->height() == theirs.height() &&
                                ours->bands() == theirs.bands();
        EXPECT_TRUE(same_shape) << ours->width() << "x" << ours->height() << "x" << ours->bands() << " vs "
                                << theirs.width() << "x" << theirs.height() << "x" << theirs.bands();
        // With different shapes a byte comparison would say nothing; the mismatch is already
        // recorded and the next case still runs.
        if (!same_shape) continue;
        const auto a = img::raw_bytes(*ours), b = img::raw_bytes(theirs);
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_TRUE(diff.first == a.end()) << "first difference at byte " << (diff.first - a.begin()) << ": "
                                           << int(*diff.first) << " vs " << int(*diff.second);
    }
}

// What the reader refuses: files whose sizes do not fit, damaged data and what it does not
// support, each with a decode failure that says why, before any pixels are allocated.
TEST(BmpReader, DamagedOrUnsupportedFilesAreRefused) {
    Scratch dir;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;  // the cause under "Failed to load image"
    };
    // Takes the bitmap by value, so the shared rgb and rle below stay unchanged from case to case.
    auto with = [](Bmp b, const std::function<void(Bmp&)>& change) {
        change(b);
        return make_bmp(b);
    };
    const Bmp rgb = plain(13, 7, 24);
    // Holds no pixels yet: each compressed case brings its own short stream for this 12 x 6 image.
    Bmp rle;
    rle.width = 12, rle.height = 6, rle.bits = 8, rle.compression = 1;
    rle.palette = bmp_palette(8), rle.colours_used = 8;
    const auto whole = make_bmp(rgb);
    // Cutting 40 bytes removes exactly one stored row, and keeping 30 leaves 16 of the 40 header
    // bytes. A compressed file can be tiny for any size, so there the decoded size is what refuses
    // it: 20000 x 20000 x 3 = 1200000000 bytes. The stream of two full runs of 12 covers 2 of 6
    // rows and has no end mark, unlike rle8_data, which also stops early but says so.
    const std::vector<Case> cases = {
        {"cut in the pixels", std::vector<uint8_t>(whole.begin(), whole.end() - 40),
         "BMP pixel data ends before the image is complete"},
        {"cut in the header", std::vector<uint8_t>(whole.begin(), whole.begin() + 30),
         "BMP header ends before it is complete"},
        {"huge size, small file", with(rgb, [](Bmp& b) { b.width = 60000, b.height = 60000; }),
         "BMP pixel data ends before the image is complete"},
        {"huge compressed image",
         with(rle, [](Bmp& b) { b.width = 20000, b.height = 20000, b.pixels = {0, 1}; }),
         "Image of 20000x20000 would need 1200000000 bytes to decode, more than the limit of 536870912 bytes"},
        {"no width", with(rgb, [](Bmp& b) { b.width = 0; }), "BMP image has no pixels (0x7)"},
        {"two planes", with(rgb, [](Bmp& b) { b.planes = 2; }), "BMP image has 2 planes, not 1"},
        {"2 bits per pixel", with(plain(8, 2, 4), [](Bmp& b) { b.bits = 2; }),
         "BMP images of 2 bits per pixel are not supported"},
        {"embedded JPEG", with(rgb, [](Bmp& b) { b.compression = 4; }),
         "BMP files holding JPEG or PNG data are not supported"},
        {"OS/2 header", with(rgb, [](Bmp& b) { b.header = 64; }), "BMP header of 64 bytes is not supported"},
        {"index past the palette",
         with(plain(4, 2, 8),
              [](Bmp& b) {
                  // 16 bytes are 4 entries, so indexes 0 to 3 are valid.
                  b.colours_used = 4, b.palette.resize(16);
                  b.pixels = rows(4, 2, 8, [](uint32_t x, uint32_t) { return x; });
                  // A row is 4 bytes without padding, so byte 5 is x = 1 of the second stored row.
                  b.pixels[5] = 9;
              }),
         "BMP pixel uses colour 9 of a 4-colour palette"},
        {"run past the row", with(rle, [](Bmp& b) { b.pixels = {13, 1, 0, 1}; }),
         "BMP compressed data runs past the end of a row"},
        {"compressed data cut", with(rle, [](Bmp& b) { b.pixels = {12, 1, 0, 0, 12, 1}; }),
         "BMP compressed data ends before the image is complete"},
        {"compressed top-down", with(rle, [](Bmp& b) { b.height = -6, b.pixels = {0, 1}; }),
         "BMP run-length compressed image stored top-down is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "in.bmp";
        write_bytes(p, c.bytes);
        // Goes through the whole conversion rather than decode_file, which also shows how the
        // cause is wrapped and that no output file is left behind.
        ConversionConfig cfg;
        cfg.input_path = p;
        cfg.output_path = dir / "out";
        cfg.target_formats = {OutputFormat::Png};
        auto r = convert_image_no_cancel(cfg);
        ASSERT_FALSE(r.ok());
        const auto chain = r.error().chain();
        // The chain runs from the outer message to the innermost cause. It needs at least two
        // entries, or the front and back checked below would be the same message.
        ASSERT_GE(chain.size(), 2u) << r.error().full();
        EXPECT_EQ(chain.front(), "Failed to load image: " + p.string());
        EXPECT_EQ(chain.back(), c.message) << r.error().full();
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

// An icon entry's image as stored: a bitmap without its file header, its height doubled, its
// 1-bit transparency mask (bit set: transparent) after the colours.
std::vector<uint8_t> icon_bitmap(Bmp b) {
    // The real height is read before it is doubled: the header states twice the rows, while the
    // colours and the mask each have h of them.
    const uint32_t w = uint32_t(b.width), h = uint32_t(b.height);
    b.height *= 2;
    auto bytes = make_bmp(b);
    // Drops the 14-byte file header, so the entry begins with its info header.
    bytes.erase(bytes.begin(), bytes.begin() + 14);
    // Mask rows are padded to 4 bytes like the colours, so 16 x 16 takes 64 bytes. In stored row 0
    // the pixels 0, 5, 10 and 15 are transparent; the pattern shifts from row to row, so a mask
    // read upside down or misaligned would show.
    const auto mask = rows(w, h, 1, [](uint32_t x, uint32_t y) { return (x * 3 + y) % 5 == 0 ? 1u : 0u; });
    bytes.insert(bytes.end(), mask.begin(), mask.end());
    return bytes;
}

// Writes a 6-byte header, one 16-byte directory entry per image, then the images in the same
// order. The side is stored in one byte for both width and height, so it must be below 256 and the
// images square.
std::vector<uint8_t> make_icon(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& entries) {
    std::vector<uint8_t> out = {0, 0, 1, 0, uint8_t(entries.size()), 0};
    auto put16 = [&](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    // The first image follows the directory, at 22 for one entry and 54 for three; each later
    // offset adds the size of the image before it.
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const auto& [side, bytes] : entries) {
        out.push_back(uint8_t(side)), out.push_back(uint8_t(side));
        out.push_back(0), out.push_back(0);
        // The directory says 32 bits for every entry, including palette bitmaps; their true depth
        // stands in the bitmap's own header.
        put16(1), put16(32);
        put32(uint32_t(bytes.size())), put32(offset);
        offset += uint32_t(bytes.size());
    }
    for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
    return out;
}

// Icons are read at their largest entry: a bitmap entry by the BMP reader (alpha from its
// mask, or from the fourth byte at 32 bits), a PNG entry by the PNG loader. The reference is
// ImageMagick's icon reader at the same entry.
TEST(BmpReader, IconEntriesMatchTheLibraryLoader) {
    Scratch dir;
    struct Case {
        std::string name;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    };
    // With a zero fourth byte throughout, this entry tests the choice between alpha from the
    // colours and alpha from the mask.
    Bmp zero_alpha = plain(12, 12, 32);
    zero_alpha.pixels = rows(12, 12, 32, [](uint32_t x, uint32_t y) { return mix(x, y) & 0xFFFFFF; });
    const auto png = *img::encode_png(pattern(40, 40, img::PixelLayout::Rgba8, 0.5));
    const std::vector<Case> cases = {
        {"32-bit with alpha", {{16, icon_bitmap(plain(16, 16, 32))}}},
        {"32-bit, fourth byte zero", {{12, icon_bitmap(zero_alpha)}}},
        {"24-bit", {{13, icon_bitmap(plain(13, 13, 24))}}},
        {"8-bit palette", {{10, icon_bitmap(plain(10, 10, 8))}}},
        {"4-bit palette, odd width", {{9, icon_bitmap(plain(9, 9, 4))}}},
        {"1-bit", {{35, icon_bitmap(plain(35, 35, 1))}}},
        {"largest of bitmaps and a PNG",
         {{16, icon_bitmap(plain(16, 16, 8))}, {48, icon_bitmap(plain(48, 48, 32))}, {40, png}}},
        {"largest is a PNG", {{16, icon_bitmap(plain(16, 16, 32))}, {40, png}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = make_icon(c.entries);
        const fs::path p = dir / "in.ico";
        write_bytes(p, bytes);
        auto ours = img::decode_file(p);
        ASSERT_TRUE(ours.ok()) << ours.error().full();
        // Finds the index of the entry with the largest side, the first one on a tie: sides 16,
        // 48, 40 give 1. ImageMagick is asked for that page, so both decoders read the same entry.
        size_t largest = 0;
        for (size_t k = 1; k < c.entries.size(); ++k)
            if (c.entries[k].first > c.entries[largest].first) largest = k;
        VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
        const auto theirs =
            vips::VImage::magickload_buffer(blob, vips::VImage::option()->set("page", int(largest))).copy_memory();
        vips_area_unref(VIPS_AREA(blob));
        const bool same_shape = ours->width() == theirs.width() && ours->height() == theirs.height() &&
                                ours->bands() == theirs.bands();
        EXPECT_TRUE(same_shape) << ours->width() << "x" << ours->height() << "x" << ours->bands() << " vs "
                                << theirs.width() << "x" << theirs.height() << "x" << theirs.bands();
        if (!same_shape) continue;
        const auto a = img::raw_bytes(*ours), b = img::raw_bytes(theirs);
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_TRUE(diff.first == a.end()) << "first difference at byte " << (diff.first - a.begin()) << ": "
                                           << int(*diff.first) << " vs " << int(*diff.second);
    }
}

// The 8-bit bitmap is 40 + 1024 + 256 + 64 = 1384 bytes (header, palette, pixels, mask), and the
// whole icon 22 + 1384 = 1406. Each case breaks one relation between the directory entry, the
// file's length and the mask.
TEST(BmpReader, DamagedIconsAreRefused) {
    Scratch dir;
    const auto bitmap = icon_bitmap(plain(16, 16, 8));
    const auto whole = make_icon({{16, bitmap}});
    auto moved = whole;
    // The directory entry starts at byte 6 and its offset field at byte 18; the offset changes
    // from 22 to 65535.
    moved[18] = 0xFF, moved[19] = 0xFF;  // the entry's offset, far past the end
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"entry outside the file", moved, "Icon image lies outside the file"},
        {"mask cut", std::vector<uint8_t>(whole.begin(), whole.end() - 10),
         "Icon image lies outside the file"},
        {"mask missing, entry size kept", [&] {
             // Removes exactly the 64 mask bytes.
             auto b = std::vector<uint8_t>(whole.begin(), whole.end() - 64);
             // The entry's size is lowered to match, from 1384 to 1320 (bytes 0x28, 0x05).
             // Otherwise the entry would reach past the end and be refused for that, as in the
             // case above, before the mask is looked at.
             b[14] = uint8_t(bitmap.size() - 64), b[15] = uint8_t((bitmap.size() - 64) >> 8);
             return b;
         }(),
         "Icon transparency mask ends before it is complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "in.ico";
        write_bytes(p, c.bytes);
        auto r = img::decode_file(p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain().back(), c.message);
    }
}

}  // namespace
}  // namespace tarnwick
