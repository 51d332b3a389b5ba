/*
 * Tests the image conversion pipeline from config to files on disk, using images generated in a
 * scratch folder. Fixture writes the inputs and builds the configs; written files are then decoded
 * again, so that sizes and pixels are checked as well as the returned record. Failures are
 * compared through the error chain, which runs from the outermost stage to the cause. Some tests
 * also capture log events, and the cancel and progress tests act in the middle of a run through a
 * log sink or the progress callback.
 */
#include "tarnwick/base/cancel.hpp"
#include "tarnwick//convert/pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "image_test_util.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

// Each test makes its own Fixture, so file names can repeat between tests without clashing. The
// helpers return full paths inside the scratch folder.
struct Fixture {
    Scratch dir;
    fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
        write_bytes(dir / name, bytes);
        return dir / name;
    }
    fs::path png(const std::string& name, uint32_t w, uint32_t h, PixelLayout l = PixelLayout::Rgb8, double alpha = 1.0) {
        return write(name, *img::encode_png(pattern(w, h, l, alpha)));
    }
    // Sets only the input, output base and formats; the other options keep their defaults until a
    // test changes them. The output is a base name, and the pipeline sets the extension for each
    // format.
    ConversionConfig config(const fs::path& input, const std::string& out, std::vector<OutputFormat> formats) {
        ConversionConfig c;
        c.input_path = input;
        c.output_path = dir / out;
        c.target_formats = std::move(formats);
        return c;
    }
};

// A failed decode records a test failure and returns {0, 0}, so the caller's size comparison fails
// too instead of reading an image that is not there.
std::pair<uint32_t, uint32_t> size_of(const fs::path& p) {
    auto im = img::decode_file(p);
    EXPECT_TRUE(im.ok()) << p;
    return im.ok() ? std::pair{img::width_of(*im), img::height_of(*im)} : std::pair{0u, 0u};
}

// Each case breaks a valid config and expects one exact message. Cases with two faults pin the
// order of the checks: with both maxima at 0 the width is reported, and with max_height and
// target_width at 0 the maximum is reported before the target. The format limits are tested just
// past the edge where that matters, such as 16384 for WebP, whose limit is 16383.
TEST(Pipeline, ValidationRejectsInOrder) {
    Fixture f;
    const auto in = f.png("in.png", 10, 10);
    auto base = [&] { return f.config(in, "out", {OutputFormat::Png}); };
    struct Case { std::function<void(ConversionConfig&)> edit; std::string message; };
    const std::string missing = (f.dir / "missing.png").string();
    const std::vector<Case> cases = {
        {[](auto& c) { c.target_formats.clear(); }, "At least one output format must be specified"},
        {[&](auto& c) { c.input_path = missing; }, "Input path does not exist: " + missing},
        {[&](auto& c) { c.input_path = f.dir.dir.path(); }, "Input path is not a file: " + f.dir.dir.path().string()},
        {[](auto& c) { c.output_path = "/"; }, "Invalid output path: /"},
        {[](auto& c) { c.output_path = ""; }, "Invalid output path: "},
        {[&](auto& c) { c.output_path = f.dir / "nope" / "x"; }, "Output directory does not exist: " + (f.dir / "nope").string()},
        {[](auto& c) { c.quality = 101; }, "Quality must be 0-100, got: 101"},
        {[](auto& c) { c.max_width = 0; c.max_height = 0; }, "max_width must be > 0"},
        {[](auto& c) { c.max_height = 0; c.target_width = 0; }, "max_height must be > 0"},
        {[](auto& c) { c.target_width = 0; }, "target_width must be > 0"},
        {[](auto& c) { c.target_height = 0; }, "target_height must be > 0"},
        {[](auto& c) { c.target_formats = {OutputFormat::Png, OutputFormat::Tga}; }, "Unsupported target format: Tga"},
        {[](auto& c) { c.target_formats = {OutputFormat::Jpeg}; c.max_width = 65536; },
         "Max width 65536 exceeds format limit of 65535 for Jpeg"},
        {[](auto& c) { c.target_formats = {OutputFormat::WebP}; c.max_height = 16384; },
         "Max height 16384 exceeds format limit of 16383 for WebP"},
        {[](auto& c) { c.target_formats = {OutputFormat::Ico}; c.target_width = 257; },
         "Target width 257 exceeds format limit of 256 for Ico"},
        {[](auto& c) { c.target_formats = {OutputFormat::Gif}; c.target_height = 70000; },
         "Target height 70000 exceeds format limit of 65535 for Gif"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one edit cannot leak into the next.
        auto cfg = base();
        c.edit(cfg);
        auto st = validate_conversion_config(cfg);
        ASSERT_FALSE(st.ok()) << c.message;
        EXPECT_EQ(st.error().message(), c.message);
        // The conversion must run the same validation and wrap its message in one outer entry,
        // which makes a chain of exactly two.
        auto r = convert_image_no_cancel(cfg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Configuration validation failed", c.message}));
    }
    // Limits are inclusive; formats without limits take any size; a bare file name is fine.
    auto ok = base();
    ok.target_formats = {OutputFormat::Jpeg};
    ok.max_width = 65535;
    EXPECT_TRUE(validate_conversion_config(ok).ok());
    ok.target_formats = {OutputFormat::Png};
    // Far above the limits of the other formats, yet accepted, because validation sets no limit
    // for Png. Nothing is converted here, so the size costs no memory.
    ok.max_width = 4000000000u;
    EXPECT_TRUE(validate_conversion_config(ok).ok());
    // A bare name has no parent folder to look up, so the check for a missing output directory
    // must not reject it.
    ok.output_path = "bare-name";
    EXPECT_TRUE(validate_conversion_config(ok).ok());
}

TEST(Pipeline, ValidationWarnsButGoesOn) {
    Fixture f;
    const auto in = f.png("in.png", 10, 10);
    auto cfg = f.config(in, "out", {OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::Bmp});
    {
        EventCapture events;
        ASSERT_TRUE(validate_conversion_config(cfg).ok());
        EXPECT_TRUE(events.events().empty());  // quality 80 is the default: no quality warning
    }
    // A non-default quality, kept transparency and kept EXIF together trigger the notes for the
    // formats below. None of them is an error, so validation still succeeds.
    cfg.quality = 90;
    cfg.transparency_mode = TransparencyMode::preserve();
    cfg.preserve_exif = true;
    EventCapture events;
    ASSERT_TRUE(validate_conversion_config(cfg).ok());
    // Notes come in format order, as pairs of a reason and its consequence. Png gets one pair, for
    // quality; Jpeg one, for transparency; Bmp three, in the order transparency, quality, EXIF.
    // The comparison covers the whole list, so an added or moved note fails the test.
    const std::vector<std::string> want = {
        "Format Png validation: PNG format does not support quality settings. It uses fixed compression.",
        "Quality setting will be ignored for Png",
        "Format Jpeg validation: JPEG format does not support transparency. Consider using PNG or WebP instead.",
        "Transparency will be automatically flattened to white background for Jpeg",
        "Format Bmp validation: BMP format does not support transparency. Consider using PNG or WebP instead.",
        "Transparency will be automatically flattened to white background for Bmp",
        "Format Bmp validation: BMP format does not support quality settings. It uses fixed compression.",
        "Quality setting will be ignored for Bmp",
        "Format Bmp validation: BMP format does not support EXIF metadata. Metadata will be stripped.",
        "EXIF metadata will not be preserved for Bmp",
    };
    EXPECT_EQ(events.messages(), want);
    // Within a pair the reason is a warning and the consequence is only information.
    EXPECT_EQ(events.events()[0].level, log::Level::Warn);
    EXPECT_EQ(events.events()[1].level, log::Level::Info);
    EXPECT_EQ(events.events()[0].target, "tarnwick_core::pipeline");
}

TEST(Pipeline, OutputsAreNamedFromTheBasePathInRequestOrder) {
    Fixture f;
    const auto in = f.png("in.png", 20, 10);
    // The .jpg in the base name is replaced for each format rather than extended. Png is asked for
    // twice and is listed twice with the same path, so output_paths matches the request entry by
    // entry.
    auto r = convert_image_no_cancel(f.config(in, "photo_optimized.jpg", {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::Png}));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->output_paths, (std::vector<fs::path>{f.dir / "photo_optimized.jpg", f.dir / "photo_optimized.png",
                                                      f.dir / "photo_optimized.png"}));
    auto all = convert_image_no_cancel(f.config(in, "photo", std::vector<OutputFormat>(kWritableOutputFormats.begin(),
                                                                                      kWritableOutputFormats.end())));
    ASSERT_TRUE(all.ok()) << all.error().full();
    for (auto fmt : kWritableOutputFormats) {
        const fs::path p = f.dir / ("photo." + std::string(output_format_extension(fmt)));
        EXPECT_EQ(size_of(p), (std::pair{20u, 10u})) << p;
    }
    // No temporary files are left behind.
    for (const auto& e : fs::directory_iterator(f.dir.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    // r still holds the first result, with its three paths. Comparing the dumped text fixes the
    // order of the keys and writes the dimensions as arrays.
    EXPECT_EQ(*rec::write_json(*r), nlohmann::ordered_json({{"input_path", in.string()},
                                                          {"output_paths", {r->output_paths[0].string(), r->output_paths[1].string(), r->output_paths[2].string()}},
                                                          {"original_dimensions", {20, 10}},
                                                          {"final_dimensions", {20, 10}},
                                                          {"success", true}})
                                          .dump());
}

// One target side keeps the proportions: width 500 gives 750 * 500 / 1000 = 375. Two target sides
// are taken as they are, even if that distorts the image. Maximum sides only shrink, using the
// tighter ratio: 400 x 150 allows 0.4 and 0.2, so 0.2 gives 200 x 150. Fractions are cut off, as
// 333 * 0.75 = 249.75 becomes 249. A maximum also caps a larger target, so 2000 with a maximum of
// 1000 ends at 1000 x 750.
TEST(Pipeline, ResizeRules) {
    Fixture f;
    const auto in = f.png("in.png", 1000, 750);
    struct Case {
        std::optional<uint32_t> tw, th, mw, mh;
        uint32_t w, h;
    };
    const Case cases[] = {
        {500, {}, {}, {}, 500, 375},   {{}, 300, {}, {}, 400, 300}, {500, 500, {}, {}, 500, 500},
        {{}, {}, 2000, {}, 1000, 750}, {{}, {}, 333, {}, 333, 249}, {{}, {}, 400, 150, 200, 150},
        {{}, {}, {}, 600, 800, 600},   {2000, {}, 1000, {}, 1000, 750}, {1000, 750, {}, {}, 1000, 750},
    };
    for (const auto& c : cases) {
        auto cfg = f.config(in, "out", {OutputFormat::Png});
        cfg.target_width = c.tw;
        cfg.target_height = c.th;
        cfg.max_width = c.mw;
        cfg.max_height = c.mh;
        auto r = convert_image_no_cancel(cfg);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->original_dimensions, (std::pair{1000u, 750u}));
        EXPECT_EQ(r->final_dimensions, (std::pair{c.w, c.h}));
        EXPECT_EQ(size_of(r->output_paths[0]), (std::pair{c.w, c.h}));
    }
    // The height would be 1 * 100 / 1000 = 0.1, which is cut to 0. That is reported as an error,
    // not raised to one pixel.
    const auto thin = f.png("thin.png", 1000, 1);
    auto cfg = f.config(thin, "out", {OutputFormat::Png});
    cfg.max_width = 100;
    auto r = convert_image_no_cancel(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Resize operation failed", "Calculated invalid target dimensions: 100x0"}));
    // A target that would not fit in memory is refused, not attempted.
    cfg.max_width = {};
    // The product is 1.6e19 pixels. That still fits in 64 bits, but three bytes for each pixel do
    // not, so a size check has to survive overflow as well as large values.
    cfg.target_width = 4000000000u;
    cfg.target_height = 4000000000u;
    r = convert_image_no_cancel(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Resize operation failed");
}

// Red rises from left to right, green from top to bottom, and blue is constant, so a shifted,
// mirrored or cropped result would show at the edges.
TEST(Pipeline, ShrinkOnLoadKeepsTheExactSizeAndContent) {
    Fixture f;
    // A smooth 2400 x 1600 JPEG reduced 20 times: decoded at 1/4 and resampled.
    std::vector<uint8_t> px(2400 * 1600 * 3);
    for (uint32_t y = 0; y < 1600; ++y)
        for (uint32_t x = 0; x < 2400; ++x) {
            px[(y * 2400 + x) * 3] = uint8_t(x * 255 / 2399);
            px[(y * 2400 + x) * 3 + 1] = uint8_t(y * 255 / 1599);
            px[(y * 2400 + x) * 3 + 2] = 128;
        }
    const auto in = f.write("big.jpg", *img::encode_jpeg(img::from_rgb8(px.data(), 2400, 1600), 95));
    auto cfg = f.config(in, "small", {OutputFormat::Png});
    cfg.max_width = 120;
    auto r = convert_image_no_cancel(cfg);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->final_dimensions, (std::pair{120u, 80u}));
    const auto out = *img::decode_file(r->output_paths[0]);
    // One output pixel covers 20 source pixels. Column 0 averages source columns 0 to 19, about
    // 9.5 * 255 / 2399 = 1, and column 119 averages 2380 to 2399, about 254. Row 79 gives about
    // 254 in green in the same way. The tolerance leaves room for JPEG loss and the resampling
    // filter.
    EXPECT_NEAR(pixel(out, 0, 40)[0], 1, 4);
    EXPECT_NEAR(pixel(out, 119, 40)[0], 254, 4);
    EXPECT_NEAR(pixel(out, 60, 79)[1], 254, 4);
    EXPECT_NEAR(pixel(out, 60, 40)[2], 128, 3);
}

// Runs each input through all writable formats while halving it, so 24 x 16 must become 12 x 8.
// PNG supplies the 8 and 16 bit layouts, and TIFF adds the float ones. The names in.jpeg and
// in.TIFF also cover a long and an upper-case extension.
TEST(Pipeline, EveryInputFormatAndLayoutConverts) {
    Fixture f;
    struct In { std::string name; std::vector<uint8_t> bytes; };
    std::vector<In> inputs;
    for (PixelLayout l : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L16,
                          PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16})
        inputs.push_back({"in_" + std::string(img::layout_name(l)) + ".png", *img::encode_png(pattern(24, 16, l, 0.5))});
    for (PixelLayout l : {PixelLayout::Rgb32F, PixelLayout::Rgba32F, PixelLayout::Rgb16})
        inputs.push_back({"in_" + std::string(img::layout_name(l)) + ".tif", *img::encode_tiff(pattern(24, 16, l, 0.5))});
    const auto rgba = pattern(24, 16, PixelLayout::Rgba8, 0.5);
    inputs.push_back({"in.jpeg", *img::encode_jpeg(rgba, 80)});
    inputs.push_back({"in.webp", *img::encode_webp(rgba, 80)});
    inputs.push_back({"in.gif", *img::encode_gif(rgba)});
    inputs.push_back({"in.bmp", *img::encode_bmp(rgba)});
    inputs.push_back({"in.ico", *img::encode_ico(rgba)});
    inputs.push_back({"in.TIFF", *img::encode_tiff(rgba)});
    for (const auto& i : inputs) {
        const auto path = f.write(i.name, i.bytes);
        // The conv_ prefix gives the outputs names of their own, so that no input is overwritten
        // or taken for an output.
        auto cfg = f.config(path, "conv_" + i.name, std::vector<OutputFormat>(kWritableOutputFormats.begin(), kWritableOutputFormats.end()));
        cfg.max_width = 12;
        auto r = convert_image_no_cancel(cfg);
        ASSERT_TRUE(r.ok()) << i.name << ": " << r.error().full();
        EXPECT_EQ(r->original_dimensions, (std::pair{24u, 16u})) << i.name;
        EXPECT_EQ(r->final_dimensions, (std::pair{12u, 8u})) << i.name;
        for (const auto& out : r->output_paths) EXPECT_EQ(size_of(out), (std::pair{12u, 8u})) << out;
    }
}

TEST(Pipeline, AlphaSurvivesOnlyWhereTheFormatAndLayoutAllow) {
    Fixture f;
    const auto in8 = f.png("rgba8.png", 16, 16, PixelLayout::Rgba8, 0.5);
    const auto in16 = f.png("rgba16.png", 16, 16, PixelLayout::Rgba16, 0.5);
    const auto ingray = f.png("la16.png", 16, 16, PixelLayout::La16, 0.5);
    // Converts to a single format and returns the band count of the decoded file, or -1 if the
    // conversion failed. Four bands mean that alpha was kept and three that it was flattened. The
    // calls share one base name, so a later call with the same format replaces the earlier file.
    auto bands_of = [&](const fs::path& in, OutputFormat fmt, TransparencyMode mode) {
        auto cfg = f.config(in, "alpha_out", {fmt});
        cfg.transparency_mode = mode;
        auto r = convert_image_no_cancel(cfg);
        EXPECT_TRUE(r.ok()) << r.error().full();
        return r.ok() ? img::decode_file(r->output_paths[0])->bands() : -1;
    };
    EXPECT_EQ(bands_of(in8, OutputFormat::WebP, TransparencyMode::no_changes()), 4);
    // WebP keeps transparency whatever the input's depth or colour layout.
    EXPECT_EQ(bands_of(in16, OutputFormat::WebP, TransparencyMode::no_changes()), 4);
    // The gray input has two bands, yet the result has four, because WebP stores gray as colour.
    EXPECT_EQ(bands_of(ingray, OutputFormat::WebP, TransparencyMode::preserve()), 4);
    EXPECT_EQ(bands_of(in8, OutputFormat::Png, TransparencyMode::preserve()), 4);
    EXPECT_EQ(bands_of(in8, OutputFormat::Png, TransparencyMode::flatten_black()), 3);
    // In this mode the 16-bit alpha is flattened even though TIFF could hold it.
    EXPECT_EQ(bands_of(in16, OutputFormat::Tiff, TransparencyMode::auto_mode()), 3);
    // JPEG cannot store alpha, so it is dropped even when no change is asked for.
    EXPECT_EQ(bands_of(in8, OutputFormat::Jpeg, TransparencyMode::no_changes()), 3);
}

TEST(Pipeline, IcoOutputIsFittedWithoutChangingTheOtherOutputs) {
    Fixture f;
    const auto in = f.png("sq.png", 300, 300);
    EventCapture events;
    auto r = convert_image_no_cancel(f.config(in, "sq_out", {OutputFormat::Ico, OutputFormat::Png}));
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The record gives the size shared by the outputs. The reduction to 256 applies to the icon
    // file alone, which is why the Png beside it keeps 300 x 300.
    EXPECT_EQ(r->final_dimensions, (std::pair{300u, 300u}));
    EXPECT_EQ(size_of(f.dir / "sq_out.ico"), (std::pair{256u, 256u}));
    EXPECT_EQ(size_of(f.dir / "sq_out.png"), (std::pair{300u, 300u}));
    EXPECT_TRUE(events.has("ICO format requires dimensions <= 256x256. Image will be resized."));
    const auto wide = f.png("wide.png", 1000, 500);
    ASSERT_TRUE(convert_image_no_cancel(f.config(wide, "wide_out", {OutputFormat::Ico})).ok());
    // The icon is fitted in proportion: 256 / 1000 = 0.256, and 500 * 0.256 = 128.
    EXPECT_EQ(size_of(f.dir / "wide_out.ico"), (std::pair{256u, 128u}));
}

// Tag 274 is the EXIF orientation, and the value 6 asks for a quarter turn clockwise, so a 40 x 30
// image becomes 30 x 40. Tag 271 and the GPS entry are there to show that other metadata is
// copied.
TEST(Pipeline, AutoRotateAndExifCopy) {
    Fixture f;
    const auto plain = *img::encode_jpeg(pattern(40, 30, PixelLayout::Rgb8), 90);
    const auto in = f.write("rot.jpg", with_exif(plain, build_tiff({{274, 3, {6}, {}}, {271, 2, {}, "Cam"}}, {{1, 2, {}, "N"}})));
    auto cfg = f.config(in, "rot_out", {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::Tiff});
    cfg.auto_rotate = true;
    cfg.preserve_exif = true;
    EventCapture events;
    auto r = convert_image_no_cancel(cfg);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->original_dimensions, (std::pair{40u, 30u}));
    EXPECT_EQ(r->final_dimensions, (std::pair{30u, 40u}));
    EXPECT_EQ(size_of(f.dir / "rot_out.jpg"), (std::pair{30u, 40u}));
    const auto fields = parse_tiff(jpeg_exif_block(read_bytes(f.dir / "rot_out.jpg")));
    // The pixels are already turned, so the orientation tag must be gone; a viewer that obeyed it
    // would turn the image a second time. The other tags stay.
    EXPECT_EQ(fields.count("0:274"), 0u);
    EXPECT_EQ(fields.at("0:271"), "Cam");
    EXPECT_EQ(fields.at("gps:1"), "N");
    EXPECT_TRUE(events.has("Applied EXIF orientation transformation"));
    EXPECT_TRUE(events.has("Transformation complete: 40x30 -> 30x40"));
    EXPECT_TRUE(events.has("EXIF metadata preserved for Jpeg"));
    EXPECT_TRUE(events.has("Skipping EXIF copy for format Png (not supported)"));
    // Without preserve_exif no encoder writes EXIF.
    cfg.preserve_exif = false;
    cfg.output_path = f.dir / "stripped";
    cfg.target_formats = {OutputFormat::Jpeg};
    ASSERT_TRUE(convert_image_no_cancel(cfg).ok());
    EXPECT_TRUE(jpeg_exif_block(read_bytes(f.dir / "stripped.jpg")).empty());
    // The pixels follow the orientation: the stored top-left corner ends up top-right.
    const auto src = *img::decode_file(in);
    const auto out = *img::decode_file(f.dir / "rot_out.png");
    // A clockwise quarter turn moves (x, y) to (29 - y, x) when the height is 30. So (0, 0) lands
    // on (29, 0), and (39, 29) lands on (0, 39). Checking two opposite corners tells the turn
    // apart from a mirrored one.
    EXPECT_NEAR(pixel(out, 29, 0)[0], pixel(src, 0, 0)[0], 12);
    EXPECT_NEAR(pixel(out, 0, 39)[0], pixel(src, 39, 29)[0], 12);
}

TEST(Pipeline, BadInputsFailWithTheStageMessage) {
    Fixture f;
    const auto jpeg = *img::encode_jpeg(pattern(64, 48, PixelLayout::Rgb8), 80);
    const auto png = *img::encode_png(pattern(64, 48, PixelLayout::Rgb8));
    struct Case { std::string name; std::vector<uint8_t> bytes; };
    // The content has to match the extension: valid JPEG data named .png is rejected, as is valid
    // PNG data under an unknown extension or none. The cut files keep a good header, so their
    // errors appear only if the pixel data is really read while loading.
    const std::vector<Case> cases = {
        {"photo.png", jpeg},                                              // wrong extension
        {"photo.txt", png},                                               // unknown extension
        {"noext", png},                                                   // no extension
        {"cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2))},
        {"cut.png", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() - 20))},
        {"empty.png", {}},
        {"junk.gif", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},         // zero dimensions
    };
    for (const auto& c : cases) {
        const auto in = f.write(c.name, c.bytes);
        auto r = convert_image_no_cancel(f.config(in, "bad_out", {OutputFormat::Png}));
        ASSERT_FALSE(r.ok()) << c.name;
        const auto chain = r.error().chain();
        // The two outer entries name the file; at least one more must carry the cause. Its wording
        // is left open, since it differs from case to case.
        ASSERT_GE(chain.size(), 3u) << c.name << ": " << r.error().full();
        EXPECT_EQ(chain[0], "Failed to load image: " + in.string());
        EXPECT_EQ(chain[1], "Could not decode image at: " + in.string());
        EXPECT_FALSE(fs::exists(f.dir / "bad_out.png")) << c.name;
    }
    // An output name that is taken by a folder: the save fails, nothing is listed.
    const auto in = f.png("ok.png", 8, 8);
    // The folder occupies the path of the second output, so the first has already been saved when
    // the error occurs.
    fs::create_directory(f.dir / "taken.png");
    auto r = convert_image_no_cancel(f.config(in, "taken", {OutputFormat::Jpeg, OutputFormat::Png}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to save image to Png: " + (f.dir / "taken.png").string());
    EXPECT_TRUE(fs::exists(f.dir / "taken.jpg"));  // the earlier output is whole and stays
    EXPECT_TRUE(img::decode_file(f.dir / "taken.jpg").ok());
    if (geteuid() != 0) {
        // Unwritable folder (root would write anyway).
        fs::create_directory(f.dir / "ro");
        fs::permissions(f.dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        auto ro = convert_image_no_cancel(f.config(in, "ro/x", {OutputFormat::Png}));
        ASSERT_FALSE(ro.ok());
        EXPECT_EQ(ro.error().chain()[1], "Could not create output file: " + (f.dir / "ro" / "x.png").string());
        // Write permission is given back because files in a read-only folder cannot be removed.
        fs::permissions(f.dir / "ro", fs::perms::owner_all);
    }
}

// At 16384 the width is one above the WebP limit of 16383. The config names no size, so validation
// lets it through and the error comes only when the WebP is saved. By then the Png, listed first,
// has been written and stays.
TEST(Pipeline, WebpTooLargeIsAnErrorOfTheCall) {
    Fixture f;
    const auto in = f.png("long.png", 16384, 2);
    auto r = convert_image_no_cancel(f.config(in, "long_out", {OutputFormat::Png, OutputFormat::WebP}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to save image to WebP: " + (f.dir / "long_out.webp").string());
    EXPECT_FALSE(fs::exists(f.dir / "long_out.webp"));
    EXPECT_TRUE(fs::exists(f.dir / "long_out.png"));
}

TEST(Pipeline, CmykJpegIsReadAsRgb) {
    Fixture f;
    const auto rgb = pattern(32, 24, PixelLayout::Rgb8);
    // The CMYK file is made with libvips directly. The library allocates the buffer and hands it
    // over, so the bytes are copied into a vector and the buffer is released with g_free.
    const auto cmyk = rgb.colourspace(VIPS_INTERPRETATION_CMYK);
    void* buf = nullptr;
    size_t len = 0;
    cmyk.write_to_buffer(".jpg", &buf, &len);
    const auto in = f.write("cmyk.jpg", std::vector<uint8_t>(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len));
    g_free(buf);
    auto im = load_image(in);
    ASSERT_TRUE(im.ok()) << im.error().full();
    // Loading already converts to 8-bit RGB, so the later stages do not see a CMYK layout.
    EXPECT_EQ(img::layout_of(*im), PixelLayout::Rgb8);
    auto r = convert_image_no_cancel(f.config(in, "cmyk_out", {OutputFormat::Png}));
    ASSERT_TRUE(r.ok()) << r.error().full();
}

TEST(Pipeline, ReplacingItsOwnInputGoesThroughARename) {
    Fixture f;
    const auto in = f.png("self.png", 40, 20);
    // The output is spelled exactly like the input, which counts as a wish to replace it. The new
    // size, 10 x 5, shows that the file was really rewritten.
    auto cfg = f.config(in, "self.png", {OutputFormat::Png});
    cfg.max_width = 10;
    auto r = convert_image_no_cancel(cfg);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(size_of(in), (std::pair{10u, 5u}));
}

// An output path that only becomes the input once its extension is set (by spelling or by
// identity: a hard link is the same file) replaces nothing; a path named exactly may.
TEST(Pipeline, OutputThatBecomesTheInputIsRefused) {
    Fixture f;
    const auto in = f.png("pic.png", 40, 20);
    const auto gif = f.write("anim.gif", *img::encode_gif(pattern(8, 8, PixelLayout::Rgb8, 1.0)));
    fs::create_hard_link(in, f.dir / "alias.png");
    struct Case {
        fs::path input;
        std::string output;
        std::vector<OutputFormat> formats;
        bool icon;
        bool refused;
    };
    const std::vector<Case> cases = {
        {in, "pic", {OutputFormat::Png}, false, true},
        {in, "pic.PNG", {OutputFormat::Png}, false, true},
        {in, "pic.jpg", {OutputFormat::Jpeg, OutputFormat::Png}, false, true},
        {in, "alias.PNG", {OutputFormat::Png}, false, true},
        {gif, "anim.GIF", {OutputFormat::Gif}, false, true},
        {in, "pic.png", {OutputFormat::Jpeg}, false, false},   // writes pic.jpg
        {in, "other.PNG", {OutputFormat::Png}, false, false},  // another file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto cfg = f.config(c.input, c.output, c.formats);
        // Read before the conversion, so that a refusal can be shown to leave the input byte for
        // byte as it was.
        const auto before = read_bytes(c.input);
        auto r = convert_image_no_cancel(cfg);
        EXPECT_EQ(!r.ok(), c.refused) << (r.ok() ? "" : r.error().full());
        if (c.refused) {
            EXPECT_NE(r.error().message().find("is the input file"), std::string::npos);
            EXPECT_EQ(read_bytes(c.input), before);
        }
    }
    // Icon files are planned the same way: an icon named like its input is refused too.
    const auto icon_in = f.write("app_16x16.ico", *img::encode_ico(pattern(16, 16, PixelLayout::Rgba8, 1.0)));
    // The icon name comes from the stem plus the size, so app.png with size 16 is planned as
    // app_16x16.ico, which is the input. The planned paths can be asked for without writing
    // anything.
    auto icons = f.config(icon_in, "app.png", {OutputFormat::Ico});
    icons.icon_mode = true;
    icons.icon_sizes = {16};
    EXPECT_EQ(planned_output_paths(icons), std::vector<fs::path>{f.dir / "app_16x16.ico"});
    auto r = convert_image_no_cancel(icons);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("is the input file"), std::string::npos);
}

TEST(Pipeline, CancelStopsAtCheckpoints) {
    Fixture f;
    const auto in = f.png("c.png", 10, 10);
    CancelToken flag;
    flag.request();
    {
        EventCapture events;
        auto r = convert_image(f.config(in, "cancel_out", {OutputFormat::Png}), &flag);
        ASSERT_FALSE(r.ok());
        // A token set beforehand stops the call at once: no file, no log event, and a chain with
        // just this entry and no stage message around it.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Cancelled"});
        EXPECT_TRUE(events.events().empty());
        EXPECT_FALSE(fs::exists(f.dir / "cancel_out.png"));
    }
    // Set after the first output is saved: that output stays, the second is never written.
    flag.reset();
    // The sink runs inside the conversion, right after the Png is saved, so the request arrives
    // between the two outputs at a known point and without a second thread.
    log::set_sink(log::Channel::Event, log::Level::Info, [&](log::Level, std::string_view, const std::string& m) {
        if (m == "Saved Png format") flag.request();
    });
    auto r = convert_image(f.config(in, "cancel_out", {OutputFormat::Png, OutputFormat::Jpeg}), &flag);
    // The sink refers to local variables, so it is removed before the assertions, which can leave
    // the test early.
    log::clear_sink(log::Channel::Event);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cancelled");
    EXPECT_TRUE(fs::exists(f.dir / "cancel_out.png"));
    EXPECT_FALSE(fs::exists(f.dir / "cancel_out.jpg"));
}

// The callback runs after each saved output, with the count so far and the total, so three formats
// give 1, 2 and 3 of 3. The null token means that the run cannot be cancelled.
TEST(Pipeline, ProgressCountsWrittenOutputsAndStopsOnCancel) {
    Fixture f;
    const auto in = f.png("p.png", 10, 10);
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    auto r = convert_image(f.config(in, "progress_out", {OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::WebP}),
                           nullptr, [&](uint64_t done, uint64_t total) { steps.emplace_back(done, total); });
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(steps, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));

    // A cancel requested from the progress sink stops before the next output.
    steps.clear();
    CancelToken token;
    auto stopped = convert_image(f.config(in, "progress_cancel", {OutputFormat::Png, OutputFormat::Jpeg}), &token,
                                 [&](uint64_t done, uint64_t total) {
                                     steps.emplace_back(done, total);
                                     token.request();
                                 });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "Cancelled");
    // The first output is reported as 1 of 2 and the request is made there. The next checkpoint
    // sees it, so there is no second step.
    EXPECT_EQ(steps, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}}));
    EXPECT_FALSE(fs::exists(f.dir / "progress_cancel.jpg"));
}

TEST(Pipeline, WatermarkIsStampedAfterResizing) {
    Fixture f;
    const auto in = f.png("base.png", 200, 100);
    const uint8_t red[] = {255, 0, 0, 255};
    // A mark of one opaque red pixel makes the order visible. Stamped before the image is halved,
    // it would be blended with its neighbours; stamped afterwards, it stays pure red.
    const auto mark = f.write("mark.png", *img::encode_png(img::from_rgba8(red, 1, 1)));
    auto cfg = f.config(in, "wm_out", {OutputFormat::Png});
    cfg.max_width = 100;
    cfg.watermark = WatermarkConfig{mark.string(), WatermarkAnchor::TopLeft, 100, {}};
    auto r = convert_image_no_cancel(cfg);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const auto out = *img::decode_file(r->output_paths[0]);
    EXPECT_EQ(pixel(out, 10, 5), (std::vector<double>{255, 0, 0}));  // margins of the 100 x 50 image
    // The opacity is checked when the mark is applied, not with the config, so the chain starts
    // with the watermark stage.
    cfg.watermark->opacity = 120;
    r = convert_image_no_cancel(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Watermark application failed", "Watermark configuration validation failed",
                                                           "Watermark opacity must be 0-100, got: 120"}));
}

// Icon mode writes one ICO per requested size and needs no target formats, so the empty list is
// accepted here. An empty size list is an error, reported after the mode has been logged.
TEST(Pipeline, IconMode) {
    Fixture f;
    const auto in = f.png("logo.png", 64, 32, PixelLayout::Rgba8, 0.5);
    auto cfg = f.config(in, "logo.png", {});
    cfg.icon_mode = true;
    {
        EventCapture events;
        auto r = convert_image_no_cancel(cfg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Icon generation enabled but no sizes specified"});
        EXPECT_TRUE(events.has("Icon generation mode enabled - generating icons at sizes: []"));
    }
    cfg.icon_sizes = {16, 48};
    cfg.icon_transparency = IconTransparency::FlattenWhite;
    auto r = convert_image_no_cancel(cfg);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->output_paths, (std::vector<fs::path>{f.dir / "logo_16x16.ico", f.dir / "logo_48x48.ico"}));
    EXPECT_EQ(r->original_dimensions, (std::pair{64u, 32u}));
    // Both dimensions stay those of the source; the icon sizes appear only in the file names.
    EXPECT_EQ(r->final_dimensions, (std::pair{64u, 32u}));
    // Band 3 is the alpha channel. The source is half transparent, so a minimum of 255 shows that
    // the white background was applied to each pixel.
    EXPECT_EQ(img::decode_file(r->output_paths[1])->extract_band(3).min(), 255);  // flattened: fully opaque
    // A size of 512 is above the ICO limit of 256 and makes the icon step fail; it is not reduced
    // to fit, as a normal ICO output would be.
    cfg.icon_sizes = {512};
    auto bad = convert_image_no_cancel(cfg);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Icon generation failed");
}

}  // namespace
}  // namespace tarnwick
