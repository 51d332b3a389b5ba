/*
 * Drives EXIF handling from the stored tag to the turned picture and on to the metadata copied
 * into an output file. ExifFiles puts hand-made TIFF blocks into a plain JPEG in a scratch folder;
 * the calls under test run on those files, and their output is parsed back from its bytes. An
 * EventCapture has to be declared ahead of the call whose events are compared. Depending on the
 * call, trouble with the input shows as an error result, as an empty orientation or only as an
 * event.
 */
#include "tarnwick/image/exif_handler.hpp"

#include <gtest/gtest.h>

#include "image_test_util.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

// A stored image whose pixel value tells its position: value = y * w + x.
img::Image numbered(uint32_t w, uint32_t h) {
    // Values are unique only while w * h is at most 256, as a larger index would wrap in the
    // uint8_t. The 3 x 2 picture holds 0 to 5.
    std::vector<uint8_t> v(w * h);
    for (uint32_t i = 0; i < w * h; ++i) v[i] = uint8_t(i);
    return img::from_raw(v.data(), w, h, PixelLayout::L8);
}

TEST(Exif, OrientationTransformsMatchTheirMeaning) {
    const int w = 3, h = 2;
    const auto src = numbered(w, h);
    // Where output pixel (x, y) comes from in the stored image, per orientation.
    using Map = std::function<std::pair<int, int>(int, int)>;
    // The maps run backwards, from output to stored pixel, so that a plain scan of the output
    // checks every pixel. For orientation 6, output (0, 0) comes from stored (0, 1), whose value
    // is 1 * 3 + 0 = 3.
    const std::map<int, Map> from = {
        {1, [](int x, int y) { return std::pair{x, y}; }},
        {2, [&](int x, int y) { return std::pair{w - 1 - x, y}; }},
        {3, [&](int x, int y) { return std::pair{w - 1 - x, h - 1 - y}; }},
        {4, [&](int x, int y) { return std::pair{x, h - 1 - y}; }},
        {5, [](int x, int y) { return std::pair{y, x}; }},
        {6, [&](int x, int y) { return std::pair{y, h - 1 - x}; }},
        {7, [&](int x, int y) { return std::pair{w - 1 - y, h - 1 - x}; }},
        {8, [&](int x, int y) { return std::pair{w - 1 - y, x}; }},
    };
    for (const auto& [o, map] : from) {
        const auto out = *img::materialize(apply_orientation(src, uint32_t(o)));
        // Orientations 5 to 8 exchange rows and columns, so 3 x 2 becomes 2 x 3. A square picture
        // could not show a missed exchange.
        const bool swap = o >= 5;
        ASSERT_EQ(out.width(), swap ? h : w) << o;
        ASSERT_EQ(out.height(), swap ? w : h) << o;
        EXPECT_EQ(img::layout_of(out), PixelLayout::L8);
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                auto [sx, sy] = map(x, y);
                EXPECT_EQ(pixel(out, x, y)[0], sy * w + sx) << "orientation " << o << " at " << x << "," << y;
            }
    }
}

struct ExifFiles {
    Scratch dir;
    std::vector<uint8_t> plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    // An entry gives tag, TIFF type, numbers and text: {274, 3, {6}, {}} is Orientation as a SHORT
    // of 6, and {271, 2, {}, "TestCam"} is the camera make as ASCII. The vectors are taken by
    // value so that they can be moved into the block builder.
    fs::path jpeg_with(std::vector<TiffEntry> ifd0, const std::string& name, std::vector<TiffEntry> gps = {},
                       std::vector<uint8_t> thumb = {}) {
        const fs::path p = dir / name;
        write_bytes(p, with_exif(plain, build_tiff(std::move(ifd0), std::move(gps), std::move(thumb))));
        return p;
    }
};

TEST(Exif, ReadingTheOrientation) {
    ExifFiles f;
    for (uint32_t o = 1; o <= 8; ++o) {
        EventCapture events;
        const auto p = f.jpeg_with({{274, 3, {o}, {}}}, "o" + std::to_string(o) + ".jpg");
        auto r = read_exif_orientation(p);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, std::optional<uint32_t>(o));
        EXPECT_TRUE(events.has(fmt::format("Found EXIF orientation {} ({}) in {}", o, orientation_description(o), p.string())));
    }
    // 0 and 9 lie just outside the valid 1 to 8. Such a value is reported by events and then
    // treated like a missing tag, not as a failed read.
    for (uint32_t bad : {0u, 9u}) {
        EventCapture events;
        const auto p = f.jpeg_with({{274, 3, {bad}, {}}}, "bad.jpg");
        auto r = read_exif_orientation(p);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, std::nullopt);
        EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                         fmt::format("Invalid EXIF orientation value {} in {}", bad, p.string()),
                                         fmt::format("No orientation tag in EXIF data for {}", p.string())}));
    }
    {
        // An Orientation held as text is no orientation.
        const auto p = f.jpeg_with({{274, 2, {}, "6"}}, "text.jpg");
        EXPECT_EQ(*read_exif_orientation(p), std::nullopt);
    }
    {
        // No EXIF at all: a debug event naming the file, and no orientation.
        write_bytes(f.dir / "plain.jpg", f.plain);
        EventCapture events;
        EXPECT_EQ(*read_exif_orientation(f.dir / "plain.jpg"), std::nullopt);
        ASSERT_EQ(events.events().size(), 1u);
        // rfind with position 0 tests for a prefix. The reason after the colon is left open, so
        // its wording may change without breaking the test.
        EXPECT_EQ(events.events()[0].message.rfind("No EXIF data found in " + (f.dir / "plain.jpg").string() + ": ", 0), 0u);
    }
    auto missing = read_exif_orientation(f.dir / "missing.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "File does not exist: " + (f.dir / "missing.jpg").string());
    auto folder = read_exif_orientation(f.dir.dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Path is not a file: " + f.dir.dir.path().string());
    // The pipeline's step never fails: a folder gives a warning and the image as it was.
    EventCapture events;
    const auto im = numbered(3, 2);
    const auto out = apply_exif_orientation(f.dir.dir.path(), im);
    EXPECT_EQ(out.width(), 3);
    EXPECT_TRUE(events.has("Failed to read EXIF orientation: Path is not a file: " + f.dir.dir.path().string() +
                           ", using original image"));
}

TEST(Exif, CopyIntoJpegDropsOrientationAndStructureKeepsTheRest) {
    ExifFiles f;
    const std::vector<uint8_t> thumb = *img::encode_jpeg(pattern(8, 6, PixelLayout::Rgb8), 50);
    const auto input = f.jpeg_with({{274, 3, {6}, {}}, {271, 2, {}, "TestCam"}, {305, 2, {}, "Editor"}},
                                   "in.jpg", {{1, 2, {}, "N"}, {0, 1, {2, 3, 0, 0}, {}}}, thumb);
    const fs::path out = f.dir / "out.jpg";
    // The output has the sides of the input exchanged, as a picture already turned for orientation
    // 6 would. Had the tag survived the copy, a viewer would turn it a second time.
    const auto encoded = *img::encode_jpeg(pattern(30, 40, PixelLayout::Rgb8), 80);
    write_bytes(out, encoded);
    ASSERT_TRUE(inject_exif_into_jpeg(input, out).ok());
    const auto bytes = read_bytes(out);
    // SOI, then our APP1 first, then the encoder's segments unchanged.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xE1);
    const auto block = jpeg_exif_block(bytes);
    ASSERT_FALSE(block.empty());
    // The segment length counts its own two bytes and the six-byte Exif identifier besides the
    // TIFF block, hence the 8. With SOI, marker and length ahead of the identifier, the block
    // starts at byte 12.
    EXPECT_EQ(((bytes[4] << 8) | bytes[5]), int(block.size() + 8));
    // The first M of the "MM" mark says that the TIFF block is big-endian.
    EXPECT_EQ(block[0], 'M');
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12 + long(block.size()), bytes.end()),
              std::vector<uint8_t>(encoded.begin() + 2, encoded.end()));
    // Keys are the directory and the tag number: 0 is the main directory, 1 the thumbnail's, and
    // gps the GPS one.
    const auto fields = parse_tiff(block);
    EXPECT_EQ(fields.count("0:274"), 0u);
    EXPECT_EQ(fields.at("0:271"), "TestCam");
    EXPECT_EQ(fields.at("0:305"), "Editor");
    EXPECT_EQ(fields.at("gps:1"), "N");
    EXPECT_EQ(fields.count("1:259"), 1u);  // the thumbnail IFD's own fields stay
    EXPECT_EQ(fields.count("1:513"), 0u);  // its image does not
    EXPECT_EQ(*read_exif_orientation(out), std::nullopt);
    // The result is still a JPEG that decodes.
    EXPECT_TRUE(img::decode_file(out).ok());
}

TEST(Exif, NoSegmentWhenOnlyTheOrientationWasThere) {
    ExifFiles f;
    const auto input = f.jpeg_with({{274, 3, {6}, {}}}, "only_orientation.jpg");
    const fs::path out = f.dir / "out.jpg";
    const auto encoded = *img::encode_jpeg(pattern(30, 40, PixelLayout::Rgb8), 80);
    write_bytes(out, encoded);
    ASSERT_TRUE(inject_exif_into_jpeg(input, out).ok());
    // Dropping Orientation leaves no field to carry, and then not even an empty APP1 may be added:
    // the file has to stay identical to the last byte.
    EXPECT_EQ(read_bytes(out), encoded);
}

TEST(Exif, CopyFailuresNeverBreakTheOutput) {
    ExifFiles f;
    const auto input = f.jpeg_with({{271, 2, {}, "Cam"}}, "in.jpg");
    // Output that is not a JPEG: the injection is refused and the file is left as it was.
    const fs::path png = f.dir / "out.jpg";
    // PNG bytes under a .jpg name show that the refusal goes by the content and not by the
    // extension.
    const auto png_bytes = *img::encode_png(pattern(4, 4, PixelLayout::Rgb8));
    write_bytes(png, png_bytes);
    auto st = inject_exif_into_jpeg(input, png);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().chain(), (std::vector<std::string>{"Failed to inject EXIF into JPEG",
                                                            "Invalid JPEG format (missing SOI marker)"}));
    EXPECT_EQ(read_bytes(png), png_bytes);
    {
        EventCapture events;
        // This call reports the same failure by an event alone. The text carries only the
        // outermost message, so the missing SOI marker is not mentioned in it.
        copy_exif_metadata(input, png, OutputFormat::Jpeg);
        EXPECT_EQ(events.messages(), std::vector<std::string>{"Failed to copy EXIF data to " + png.string() +
                                                             ": Failed to inject EXIF into JPEG"});
        EXPECT_EQ(events.events()[0].target, "tarnwick_core::pipeline");
    }
    // Input without EXIF: nothing to copy, output unchanged.
    write_bytes(f.dir / "plain.jpg", f.plain);
    const fs::path out = f.dir / "o2.jpg";
    write_bytes(out, f.plain);
    EXPECT_TRUE(inject_exif_into_jpeg(f.dir / "plain.jpg", out).ok());
    EXPECT_EQ(read_bytes(out), f.plain);
    // Fields too large for one JPEG segment are left out by the writer: the segment length
    // always matches what follows, and the JPEG still decodes.
    auto tiff = pattern(8, 8, PixelLayout::Rgb8).copy();
    // A segment's 16-bit length field ends at 65535, so 70000 characters cannot fit into one
    // segment.
    tiff.set("image-description", std::string(70000, 'x').c_str());
    const fs::path big = f.dir / "big.tiff";
    tiff.tiffsave(big.c_str());
    const fs::path big_out = f.dir / "big_out.jpg";
    write_bytes(big_out, f.plain);
    ASSERT_TRUE(inject_exif_into_jpeg(big, big_out).ok());
    const auto big_bytes = read_bytes(big_out);
    const auto big_block = jpeg_exif_block(big_bytes);
    ASSERT_FALSE(big_block.empty());
    EXPECT_EQ(((big_bytes[4] << 8) | big_bytes[5]), int(big_block.size() + 8));
    // The growth is exactly one segment: two bytes of marker, two of length, six of identifier and
    // the block. Stray bytes after a shortened block would show up here.
    EXPECT_EQ(big_bytes.size(), f.plain.size() + 10 + big_block.size());
    EXPECT_TRUE(img::decode_file(big_out).ok());
    // Missing input: the open error, unwrapped.
    auto missing = inject_exif_into_jpeg(f.dir / "none.jpg", out);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open input file for EXIF reading: " + (f.dir / "none.jpg").string());
    // Other formats: a skip event, or nothing at all for TIFF.
    EventCapture events;
    copy_exif_metadata(input, out, OutputFormat::Png);
    copy_exif_metadata(input, out, OutputFormat::Tiff);
    // Comparing the whole list also proves that the TIFF call raised no event.
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Skipping EXIF copy for format Png (not supported)"});
}

}  // namespace
}  // namespace tarnwick
