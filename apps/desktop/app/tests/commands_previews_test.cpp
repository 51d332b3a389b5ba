#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "commands/commands_previews.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "image_test_util.hpp"
#include "tarnwick/image/exif_handler.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

namespace {

img::Image decode_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    gsize n = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &n);
    auto image = vips::VImage::new_from_buffer(bytes, n, "").copy_memory();
    g_free(bytes);
    return image;
}

TEST(ThumbnailDataUrl, SizesFitTheSquareBothWays) {
    Scratch s;
    struct Case {
        uint32_t w, h;
        std::optional<uint32_t> box;
        int pw, ph;
    };
    const Case cases[] = {
        {400, 100, 80, 80, 20},  {40, 20, 80, 80, 40},        {5000, 10, 80, 80, 1},
        {30, 60, std::nullopt, 50, 100}, {30, 30, 0, 1, 1},
    };
    for (const auto& c : cases) {
        const fs::path f = write_image(s / "img.png", Canvas(c.w, c.h));
        auto url = get_thumbnail_data_url(f.string(), c.box);
        ASSERT_TRUE(url.ok()) << url.error().message();
        const img::Image im = decode_url(*url);
        EXPECT_EQ(im.width(), c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(im.height(), c.ph) << c.w << "x" << c.h;
        EXPECT_EQ(im.bands(), 3);
    }
    EXPECT_THAT(get_thumbnail_data_url((s / "none.png").string(), 80).error().message(),
                StartsWith("Failed to load image: "));
}

TEST(ThumbnailDataUrl, TransparentPartsShowOverACheckerboard) {
    Scratch s;
    // Green where opaque (left half), a stored green where fully transparent (right half).
    write_image(s / "alpha.png", Canvas(32, 32).paint(0, 0, 32, 32, 10, 200, 10, 0).paint(0, 0, 16, 32, 10, 200, 10, 255));
    const img::Image a = decode_url(*get_thumbnail_data_url((s / "alpha.png").string(), 32));
    ASSERT_EQ(a.bands(), 3);
    auto grey = [&](int x, int y) {
        const auto p = a.getpoint(x, y);
        EXPECT_NEAR(p[0], p[1], 12) << x << "," << y;
        EXPECT_NEAR(p[1], p[2], 12) << x << "," << y;
        return p[0];
    };
    // Two neighbouring squares of the board differ; neither is the stored colour or black.
    const double light = grey(19, 3), dark = grey(27, 3);
    EXPECT_GT(light, 230);
    EXPECT_GT(dark, 180);
    EXPECT_LT(dark, 225);
    EXPECT_GT(a.getpoint(4, 4)[1], 150) << "opaque parts keep their colour";
    EXPECT_LT(a.getpoint(4, 4)[0], 80);
}

TEST(ThumbnailDataUrl, TurnsASidewaysPhotoUprightAndSaysWhyAFileCannotBeRead) {
    Scratch s;
    auto jpeg = img::encode_jpeg(Canvas(30, 10).image(), 90);
    ASSERT_TRUE(jpeg.ok());
    testutil::write_bytes(s / "rot.jpg", testutil::with_exif(*jpeg, testutil::build_tiff({{274, 3, {6}, ""}})));
    const img::Image upright = decode_url(*get_thumbnail_data_url((s / "rot.jpg").string(), 30));
    EXPECT_EQ(upright.width(), 10);
    EXPECT_EQ(upright.height(), 30);

    testutil::write_bytes(s / "cut.jpg", std::vector<uint8_t>(jpeg->begin(), jpeg->begin() + jpeg->size() / 3));
    testutil::write_bytes(s / "notes.png", std::vector<uint8_t>{'n', 'o', 't', 'e', 's', '\n'});
    // The decoder's reason, not only that the file failed.
    const std::pair<const char*, const char*> unreadable[] = {{"cut.jpg", "JPEG"}, {"notes.png", "PNG"}};
    for (const auto& [name, reason] : unreadable) {
        const auto r = get_thumbnail_data_url((s / name).string(), 80);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_THAT(r.error().message(), AllOf(StartsWith("Failed to load image: "), HasSubstr(reason))) << name;
    }
}

// A scene that shows which way is up and whether the sides kept their ratio: four quadrants of
// different colours, a ramp across the top left one and, with `hole`, a transparent block in
// the bottom right one.
img::Image scene(uint32_t w, uint32_t h, bool hole) {
    Canvas c(w, h);
    c.paint(w / 2, 0, w - w / 2, h / 2, 30, 170, 60)
        .paint(0, h / 2, w / 2, h - h / 2, 40, 60, 210)
        .paint(w / 2, h / 2, w - w / 2, h - h / 2, 230, 200, 40);
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w / 2; ++x) {
            uint8_t* p = &c.px[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(60 + 180 * x / (w / 2));
            p[1] = uint8_t(40 + 120 * y / (h / 2));
            p[2] = 90;
        }
    if (hole) c.paint(w * 5 / 8, h * 5 / 8, w / 4, h / 4, 230, 200, 40, 0);
    return c.image();
}

// The preview a full-size decode gives: the whole image turned upright, fitted with the same
// resampler, laid over a board of light and mid grey 8-pixel squares where transparent, and
// stored as the preview's JPEG.
img::Image full_decode_preview(const fs::path& file, uint32_t orientation, uint32_t w, uint32_t h) {
    const auto whole = img::decode_file(file);
    if (!whole.ok()) throw std::runtime_error(whole.error().full());
    const img::Image upright = img::materialize(apply_orientation(*whole, orientation)).value();
    const std::vector<uint8_t> rgba = img::to_rgba8(img::resize_exact(upright, w, h, img::Filter::Triangle));
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            const double back = ((x / 8 + y / 8) % 2 == 0) ? 255 : 204, a = rgba[i * 4 + 3] / 255.0;
            for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = uint8_t(std::lround(rgba[i * 4 + c] * a + back * (1 - a)));
        }
    const auto jpeg = img::encode_jpeg(img::from_rgb8(rgb.data(), w, h), 60).value();
    return vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

// Mean absolute difference per sample of two RGB images of the same size.
double mean_difference(const img::Image& a, const img::Image& b) {
    const std::vector<uint8_t> x = img::to_rgba8(a), y = img::to_rgba8(b);
    double total = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (i % 4 != 3) total += std::abs(int(x[i]) - int(y[i]));
    return total / (double(x.size()) / 4 * 3);
}

// A large photo is decoded at a fraction of its size for its preview. The preview must still be
// the whole image's: the same size as a full decode fits to, upright, and close in every pixel
// to the preview a full-size decode gives.
TEST(ThumbnailDataUrl, PreviewsOfLargeImagesMatchTheWholeImage) {
    Scratch s;
    const auto write_with = [&](const char* name, const img::Image& image, const char* options) {
        const fs::path p = s / name;
        vips::VImage(image).write_to_file((p.string() + options).c_str());
        return p;
    };
    const img::Image landscape = scene(1601, 1199, false), holed = scene(1601, 1199, true);
    // Stored a quarter turn anticlockwise, with the orientation that turns it back.
    const fs::path sideways = [&] {
        const auto stored = img::encode_jpeg(img::rotate270(scene(1200, 1600, false)), 90);
        testutil::write_bytes(s / "sideways.jpg", testutil::with_exif(*stored, testutil::build_tiff({{274, 3, {6}, ""}})));
        return s / "sideways.jpg";
    }();
    struct Case {
        fs::path file;
        uint32_t orientation;  // of the stored pixels, as the file records it
        int width, height;     // of the preview
    };
    const Case cases[] = {
        {write_with("photo.jpg", landscape, "[Q=90]"), 1, 80, 60},
        {sideways, 6, 60, 80},
        {write_with("grey.jpg", img::convert_layout(landscape, img::PixelLayout::L8), "[Q=90]"), 1, 80, 60},
        // CMYK is left to libvips' loader, which shrinks on load itself.
        {write_with("cmyk.jpg", vips::VImage(landscape).colourspace(VIPS_INTERPRETATION_CMYK), "[Q=90]"), 1, 80, 60},
        {write_with("alpha.webp", holed, "[Q=90]"), 1, 80, 60},
        // No reduced decode for PNG: the whole image, as before.
        {write_with("alpha.png", holed, ""), 1, 80, 60},
        // 9.58 pixels high fitted whole, 9.44 fitted from an eighth (500x59): the preview keeps
        // the whole image's size.
        {write_with("strip.jpg", scene(4000, 479, false), "[Q=90]"), 1, 80, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const auto url = get_thumbnail_data_url(c.file.string(), 80);
        ASSERT_TRUE(url.ok()) << url.error().full();
        const img::Image preview = decode_url(*url);
        ASSERT_EQ(preview.width(), c.width);
        ASSERT_EQ(preview.height(), c.height);
        EXPECT_EQ(preview.bands(), 3);
        const img::Image full = full_decode_preview(c.file, c.orientation, uint32_t(c.width), uint32_t(c.height));
        EXPECT_LT(mean_difference(preview, full), 4.0);
    }
}

// The thumbnail and cache commands through the channel, with the per-user cache folder in a
// scratch folder of the test.
class ThumbnailCommands : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_CACHE_HOME", (scratch_ / "cache-home").string()); }
    fs::path cache() const { return scratch_.path() / "cache-home" / "tarnwick" / "tarnwick_thumbnails"; }
    std::string args(const json& j) const { return j.dump(); }
    uint64_t files_in_cache() const {
        uint64_t total = 0;
        for (const auto& e : fs::directory_iterator(cache()))
            if (!e.is_symlink() && e.is_regular_file()) total += e.file_size();
        return total;
    }

    Scratch scratch_;
    twk_test::ScopedEnv env_{"XDG_CACHE_HOME"};
    twk_test::TestBackend b_;
};

TEST_F(ThumbnailCommands, SingleThumbnailRepliesAndErrors) {
    const std::string tall = write_image(scratch_ / "tall.png", Canvas(30, 60)).string();
    const std::string wide = write_image(scratch_ / "wide.png", Canvas(400, 100)).string();
    const std::string thin = write_image(scratch_ / "thin.png", Canvas(1024, 8)).string();
    const std::string text = (scratch_ / "notes.png").string();
    twk_test::write(text, "not an image");
    const std::string missing = (scratch_ / "missing.png").string();

    struct Case {
        const char* name;
        json args;
        bool ok;
        uint32_t thumb_w, thumb_h;  // for a success
        std::string error;          // for a failure
    };
    const Case cases[] = {
        {"no box given: 150 x 150, small images grow", {{"imagePath", tall}}, true, 75, 150, ""},
        {"0 and above 8192 fall back to 150", {{"imagePath", tall}, {"maxWidth", 0}, {"maxHeight", 9000}}, true, 75, 150, ""},
        {"null is not set", {{"imagePath", wide}, {"maxWidth", nullptr}, {"maxHeight", 30}}, true, 120, 30, ""},
        {"8192 is taken as it is", {{"imagePath", thin}, {"maxWidth", 8192}, {"maxHeight", 8192}}, true, 8192, 64, ""},
        {"missing source", {{"imagePath", missing}}, false, 0, 0, "Image file does not exist: " + missing},
        {"a folder", {{"imagePath", scratch_.path().string()}}, false, 0, 0,
         "Path is not a file: " + scratch_.path().string()},
        {"not an image", {{"imagePath", text}}, false, 0, 0, "Failed to generate thumbnail: Failed to open image: " + text},
        {"ill-typed size", {{"imagePath", tall}, {"maxWidth", "big"}}, false, 0, 0, "invalid args `maxWidth` for command `generate_thumbnail`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = b_.call("generate_thumbnail", args(c.args));
        ASSERT_EQ(r.ok, c.ok) << r.text;
        if (!c.ok) {
            EXPECT_THAT(r.text, StartsWith(c.error));
            continue;
        }
        const json result = json::parse(r.text);
        const fs::path thumb = result["thumbnail_path"].get<std::string>();
        EXPECT_EQ(thumb.parent_path(), cache());
        EXPECT_EQ(result["thumb_width"], c.thumb_w);
        EXPECT_EQ(result["thumb_height"], c.thumb_h);
        EXPECT_EQ(result["file_size"], fs::file_size(thumb));
        // The cache names carry no extension: the file is read by its content.
        const auto written = vips::VImage::new_from_file(thumb.c_str());
        EXPECT_EQ(written.width(), int(c.thumb_w));
        EXPECT_EQ(written.height(), int(c.thumb_h));
    }
}

TEST_F(ThumbnailCommands, BatchKeepsExistingFilesInOrderAndReportsEachFailure) {
    const std::string a = write_image(scratch_ / "a.png", Canvas(60, 30)).string();
    const std::string c = write_image(scratch_ / "c.jpg", Canvas(20, 75)).string();
    const std::string bad = (scratch_ / "bad.png").string();
    twk_test::write(bad, "not an image");
    const std::string missing = (scratch_ / "missing.png").string();

    auto r = b_.call("generate_thumbnails_batch",
                     args({{"imagePaths", {a, missing, bad, scratch_.path().string(), c}}, {"maxWidth", 40}}));
    ASSERT_TRUE(r.ok) << r.text;
    const json list = json::parse(r.text);
    // The missing file and the folder get no entry: positions no longer match the request.
    ASSERT_EQ(list.size(), 3u);
    ASSERT_TRUE(list[0].contains("Ok")) << list[0];
    EXPECT_EQ(list[0]["Ok"]["original_width"], 60);
    EXPECT_EQ(list[0]["Ok"]["thumb_width"], 40);
    EXPECT_EQ(list[0]["Ok"]["thumb_height"], 20);
    ASSERT_TRUE(list[1].contains("Err")) << list[1];
    EXPECT_EQ(list[1]["Err"], "Failed to open image: " + bad);
    ASSERT_TRUE(list[2].contains("Ok")) << list[2];
    EXPECT_EQ(list[2]["Ok"]["thumb_width"], 40);
    EXPECT_EQ(list[2]["Ok"]["thumb_height"], 150);

    for (const json& none : {json::array(), json::array({missing, scratch_.path().string()})}) {
        auto empty = b_.call("generate_thumbnails_batch", args({{"imagePaths", none}}));
        EXPECT_FALSE(empty.ok);
        EXPECT_EQ(empty.text, "No valid image paths provided");
    }
}

TEST_F(ThumbnailCommands, CacheSizeAndClear) {
    // A fresh machine: the folder is made, and it is empty.
    ASSERT_FALSE(fs::exists(cache()));
    auto size = b_.call("get_thumbnail_cache_size");
    ASSERT_TRUE(size.ok) << size.text;
    EXPECT_EQ(size.text, "0");
    EXPECT_TRUE(fs::is_directory(cache()));

    const std::string a = write_image(scratch_ / "a.png", Canvas(300, 200)).string();
    const std::string c = write_image(scratch_ / "c.png", Canvas(90, 200)).string();
    ASSERT_TRUE(b_.call("generate_thumbnails_batch", args({{"imagePaths", {a, c}}})).ok);
    // Neither a sub-folder's files nor a link count.
    twk_test::write(cache() / "sub" / "inner.bin", std::string(5000, 'x'));
    fs::create_symlink(scratch_ / "a.png", cache() / "link");
    const uint64_t expected = files_in_cache();
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(b_.call("get_thumbnail_cache_size").text, std::to_string(expected));

    auto clear = b_.call("clear_thumbnail_cache");
    ASSERT_TRUE(clear.ok) << clear.text;
    EXPECT_EQ(clear.text, "null");
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache()));
    EXPECT_TRUE(fs::exists(scratch_ / "a.png")) << "the link's target is not the cache's";
    EXPECT_EQ(b_.call("get_thumbnail_cache_size").text, "0");
    EXPECT_EQ(b_.call("clear_thumbnail_cache").text, "null");  // an empty cache
    EXPECT_TRUE(fs::is_directory(cache()));

    // Cleared thumbnails are made anew.
    auto again = b_.call("generate_thumbnail", args({{"imagePath", a}}));
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(fs::exists(json::parse(again.text)["thumbnail_path"].get<std::string>()));
}

TEST_F(ThumbnailCommands, ACacheFolderThatCannotBeMadeFailsEveryCommand) {
    twk_test::write(scratch_ / "cache-home", "a file where the cache's parent should be");
    const std::string a = write_image(scratch_ / "a.png", Canvas(30, 30)).string();
    const std::string made = "Failed to create thumbnail generator: Failed to create cache directory: " + cache().string();
    EXPECT_EQ(b_.call("get_thumbnail_cache_size").text, made);
    EXPECT_EQ(b_.call("clear_thumbnail_cache").text, made);
    EXPECT_EQ(b_.call("generate_thumbnail", args({{"imagePath", a}})).text, made);
    EXPECT_EQ(b_.call("generate_thumbnails_batch", args({{"imagePaths", {a}}})).text, made);
}

}  // namespace