#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "commands/commands_previews.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "image_test_util.hpp"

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