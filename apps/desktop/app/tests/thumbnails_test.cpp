/*
 * Tests the thumbnail cache from its file names up to the desktop configuration. A generator
 * checks its settings and prepares the cache folder; generate() then turns a source path into a
 * cached file named by thumbnail_cache_key(), or reuses that file while it is not older than the
 * source. The blocking functions build a generator from a configuration and add a prefix to its
 * errors, and the batch form returns one result per path. ThumbnailTest gives each test its own
 * folder, with sources under "src" and thumbnails under "cache".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "file_test_util.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/image/layout.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/record.hpp"
#include "commands/thumbnails.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::StartsWith;

namespace {

// Makes an encoded image with a repeatable pattern: byte 1 is 31, byte 8 is 248 and byte 9 wraps
// to 28. The width is widened to size_t first so that the product is not computed in 32 bits.
// Failure throws, because the ASSERT macros work only in functions that return void.
std::vector<uint8_t> image_bytes(uint32_t w, uint32_t h, OutputFormat format = OutputFormat::Png) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 31 % 251);
    auto bytes = img::encode_as(img::from_rgb8(rgb.data(), w, h), format, {});
    if (!bytes) throw std::runtime_error(bytes.error().full());
    return *bytes;
}

// The range constructor keeps zero bytes, which encoded images contain.
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    twk_test::write(p, std::string(bytes.begin(), bytes.end()));
}

// A larger age means an older file. Explicit times let the freshness tests do without sleeping.
void set_age(const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

class ThumbnailTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = TempDir::create("twk-thumbs-");
        ASSERT_TRUE(d.ok());
        dir_.emplace(std::move(*d));
    }
    fs::path source(const std::string& name, uint32_t w, uint32_t h) {
        const fs::path p = dir_->path() / "src" / name;
        write_file(p, image_bytes(w, h));
        return p;
    }
    // Format and quality keep their defaults. Tests that expect WebP, or a key with quality 60,
    // depend on that.
    ThumbnailGeneratorConfig config(uint32_t w = 150, uint32_t h = 150) const {
        ThumbnailGeneratorConfig c;
        c.cache_dir = dir_->path() / "cache";
        c.max_width = w;
        c.max_height = h;
        return c;
    }
    ThumbnailGenerator generator(uint32_t w = 150, uint32_t h = 150) const {
        auto g = ThumbnailGenerator::create(config(w, h));
        if (!g) throw std::runtime_error(g.error().full());
        return *g;
    }

    // Empty until SetUp() fills it, so a folder that cannot be created is reported as a test
    // failure. The helpers dereference it without a check.
    std::optional<TempDir> dir_;
};

}  // namespace

// The literal pins the key. Since the key is the cached file's name, a changed hash or input order
// would leave existing thumbnails unfound.
TEST(ThumbnailCacheKey, TwoSipHashesOfPathAndBox) {
    EXPECT_EQ(thumbnail_cache_key("abc", 150, 150, 60), "ef09e0f4895a251d_c27f2b42db17d946");
    // Every thumbnail of the desktop box shares the second half.
    EXPECT_THAT(thumbnail_cache_key("/home/u/p.png", 150, 150, 60), ::testing::EndsWith("_c27f2b42db17d946"));
    // The path text is not normalised; box and quality change the second half only.
    EXPECT_NE(thumbnail_cache_key("C:/img/a.png", 150, 150, 60), thumbnail_cache_key("C:\\img\\a.png", 150, 150, 60));
    EXPECT_NE(thumbnail_cache_key("abc", 150, 150, 61), thumbnail_cache_key("abc", 150, 150, 60));
    // Width and height are hashed in order, so a box and the same box turned on its side do not
    // share a file.
    EXPECT_NE(thumbnail_cache_key("abc", 150, 151, 60), thumbnail_cache_key("abc", 151, 150, 60));
    // Bytes that are not UTF-8 hash as U+FFFD, as the same text with the replacement would.
    EXPECT_EQ(thumbnail_cache_key("a\xFF", 1, 1, 1), thumbnail_cache_key("a\xEF\xBF\xBD", 1, 1, 1));
}

// The first row has both a zero width and a quality of 101 and must report the dimensions, which
// shows that they are checked before the quality.
TEST_F(ThumbnailTest, SettingsAreCheckedInOrder) {
    const fs::path as_file = dir_->path() / "plain-file";
    twk_test::write(as_file, "x");
    const struct {
        uint32_t w, h;
        uint8_t quality;
        fs::path dir;
        const char* error;  // null: accepted
    } cases[] = {
        {0, 150, 101, dir_->path() / "c1", "Thumbnail dimensions must be > 0"},
        {150, 0, 60, dir_->path() / "c1", "Thumbnail dimensions must be > 0"},
        {150, 150, 101, dir_->path() / "c1", "Quality must be between 1 and 100"},
        {150, 150, 0, dir_->path() / "c1", "Quality must be between 1 and 100"},
        {150, 150, 100, dir_->path() / "a" / "b" / "c", nullptr},
        {150, 150, 1, as_file, nullptr},  // exists, even as a file
        {150, 150, 60, as_file / "below", nullptr},
    };
    for (const auto& c : cases) {
        ThumbnailGeneratorConfig cfg{c.dir, c.w, c.h, ThumbnailFormat::WebP, c.quality};
        auto g = ThumbnailGenerator::create(cfg);
        if (c.error) {
            ASSERT_FALSE(g.ok()) << c.error;
            EXPECT_EQ(g.error().message(), c.error);
        } else if (c.dir == as_file / "below") {
            // This row has a null error in the table too, yet it must fail: no folder can be made
            // below a plain file. Its message contains the temporary path, so it is put together
            // here.
            ASSERT_FALSE(g.ok());
            EXPECT_EQ(g.error().message(), "Failed to create cache directory: " + c.dir.string());
        } else {
            ASSERT_TRUE(g.ok()) << g.error().full();
            // Holds for the nested folder, whose missing parents are created, and for the plain
            // file, which is accepted because the path exists. Using that file as a cache fails
            // only when a thumbnail is written.
            EXPECT_TRUE(fs::exists(c.dir));
        }
    }
}

// One scale serves both sides, the smaller of box width over width and box height over height. For
// 1600x1200 in 150x150 it is 0.09375, giving 150 by 112.5, cut to 112. For 50x40 it is 3 rather
// than 3.75, giving 150x120. A side never falls below 1.
TEST_F(ThumbnailTest, FitsIntoTheBox) {
    const struct {
        uint32_t w, h, box_w, box_h, tw, th;
    } cases[] = {
        {1000, 333, 150, 150, 150, 49},  // 49.95 truncated
        {50, 40, 150, 150, 150, 120},    // small sources are enlarged
        {100, 50, 60, 60, 60, 30},
        {64, 64, 150, 150, 150, 150},
        {2000, 60, 150, 150, 150, 4},
        {3, 1000, 150, 150, 1, 150},  // 0.45 truncated to 0, raised to 1
        {1600, 1200, 150, 150, 150, 112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.box_w << "x" << c.box_h);
        const fs::path src = source(fmt::format("{}x{}.png", c.w, c.h), c.w, c.h);
        auto r = generator(c.box_w, c.box_h).generate(src);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->original_width, c.w);
        EXPECT_EQ(r->original_height, c.h);
        EXPECT_EQ(r->thumb_width, c.tw);
        EXPECT_EQ(r->thumb_height, c.th);
        const fs::path thumb = r->thumbnail_path;
        // Only the folder is taken from config(); the key must use this row's own box. The name
        // has no extension.
        EXPECT_EQ(thumb, config().cache_dir / thumbnail_cache_key(src.string(), c.box_w, c.box_h, 60));
        EXPECT_EQ(r->file_size, fs::file_size(thumb));
        // The decoder is named explicitly, since the cached file's name says nothing about its
        // format.
        auto header = img::read_header_as(thumb, img::Decoder::WebP);
        ASSERT_TRUE(header.ok()) << header.error().full();
        EXPECT_EQ(header->width, c.tw);
        EXPECT_EQ(header->height, c.th);
    }
}

TEST_F(ThumbnailTest, OtherFormatsAreWrittenInTheirOwn) {
    const fs::path src = source("photo.png", 300, 200);
    for (const auto& [format, decoder] : {std::pair{ThumbnailFormat::Jpeg, img::Decoder::Jpeg},
                                          std::pair{ThumbnailFormat::Png, img::Decoder::Png}}) {
        ThumbnailGeneratorConfig cfg = config();
        // The key function takes no format, so a folder for each keeps the second run from meeting
        // the first one's file under the same key.
        cfg.cache_dir = dir_->path() / std::string(enum_name(format));
        cfg.format = format;
        auto r = ThumbnailGenerator::create(cfg)->generate(src);
        ASSERT_TRUE(r.ok()) << r.error().full();
        auto header = img::read_header_as(r->thumbnail_path, decoder);
        ASSERT_TRUE(header.ok()) << header.error().full();
        EXPECT_EQ(header->width, 150u);
        EXPECT_EQ(header->height, 100u);
    }
}

TEST_F(ThumbnailTest, ReusedWhileNotOlderThanItsSource) {
    const fs::path src = source("photo.png", 400, 300);
    // Ageing the source makes the new thumbnail clearly newer, and leaves room to make the
    // thumbnail the older one later.
    set_age(src, std::chrono::seconds(100));
    const ThumbnailGenerator g = generator();
    auto first = g.generate(src);
    ASSERT_TRUE(first.ok()) << first.error().full();
    const fs::path thumb = first->thumbnail_path;

    auto second = g.generate(src);
    ASSERT_TRUE(second.ok());
    // Equal results alone do not prove reuse, as a second rendering could match. The swapped image
    // below does.
    EXPECT_EQ(*second, *first);

    // Swap in a different cached image with the source's own time: it is reused as it is.
    write_file(thumb, image_bytes(7, 5, OutputFormat::WebP));
    // Equal times count as fresh; only a thumbnail older than its source is replaced.
    fs::last_write_time(thumb, fs::last_write_time(src));
    auto reused = g.generate(src);
    ASSERT_TRUE(reused.ok()) << reused.error().full();
    // 7x5 could not come from scaling a 400x300 source, so the thumbnail's size was read from the
    // cached file. The original size still comes from the source.
    EXPECT_EQ(reused->thumb_width, 7u);
    EXPECT_EQ(reused->original_width, 400u);
    EXPECT_EQ(reused->file_size, fs::file_size(thumb));

    // A source newer than its thumbnail gets a new one.
    set_age(thumb, std::chrono::seconds(200));
    // The thumbnail is now 200 seconds old against the source's 100, so it is made again: 400x300
    // scales by 0.375 to 150 by 112.5, cut to 112.
    auto renewed = g.generate(src);
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(renewed->thumb_width, 150u);
    EXPECT_EQ(renewed->thumb_height, 112u);

    // A cached file that cannot be decoded fails with the decoder's own message.
    twk_test::write(thumb, "garbage");
    fs::last_write_time(thumb, fs::last_write_time(src));
    // The garbage carries the source's time and so passes as fresh. It is not replaced by a new
    // rendering; the call fails.
    auto broken = g.generate(src);
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(broken.error().message(), ::testing::Not(StartsWith("Failed to")));
}

TEST_F(ThumbnailTest, SourceErrors) {
    const fs::path missing = dir_->path() / "missing.png";
    // The image extension makes sure that the folder is refused for being a folder, not for its
    // name.
    const fs::path folder = dir_->path() / "folder.png";
    fs::create_directories(folder);
    const fs::path txt = dir_->path() / "photo.txt";
    write_file(txt, image_bytes(20, 20));  // a PNG, but its extension names no image format
    const fs::path corrupt = dir_->path() / "corrupt.png";
    std::vector<uint8_t> cut = image_bytes(40, 40);
    // Half the bytes keep the PNG signature but lose the end of the file, so it is the decoding
    // that fails.
    cut.resize(cut.size() / 2);
    write_file(corrupt, cut);

    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {missing, "Image file does not exist: " + missing.string()},
        {folder, "Path is not a file: " + folder.string()},
        {txt, "Failed to open image: " + txt.string()},
        {corrupt, "Failed to open image: " + corrupt.string()},
    };
    const ThumbnailGenerator g = generator();
    for (const auto& c : cases) {
        auto r = g.generate(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // The folder exists because creating the generator made it; is_empty() would throw otherwise.
    // All four cases share this generator, so one look covers them all.
    EXPECT_TRUE(fs::is_empty(config().cache_dir));  // nothing half-written is left behind
}

TEST_F(ThumbnailTest, ACacheFolderThatIsAFileFailsEachWrite) {
    const fs::path as_file = dir_->path() / "cache-file";
    twk_test::write(as_file, "x");
    ThumbnailGeneratorConfig cfg = config();
    cfg.cache_dir = as_file;
    // A valid source, so that writing the thumbnail is the only step that can fail.
    const fs::path src = source("photo.png", 30, 30);
    auto r = ThumbnailGenerator::create(cfg)->generate(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to save WebP thumbnail: " + (as_file / thumbnail_cache_key(src.string(), 150, 150, 60)).string());
}

TEST_F(ThumbnailTest, BatchKeepsOrderAndGoesOnAfterAFailure) {
    const fs::path a = source("a.png", 300, 300);
    const fs::path bad = dir_->path() / "src" / "b.png";
    twk_test::write(bad, "not an image");
    const fs::path c = source("c.png", 10, 20);
    // The outer result tells whether the generator could be made, the inner ones how each path
    // went, in the order given.
    auto results = generate_thumbnails_batch_blocking(config(), {a, bad, c});
    ASSERT_TRUE(results.ok());
    ASSERT_EQ(results->size(), 3u);
    ASSERT_TRUE((*results)[0].ok());
    EXPECT_EQ((*results)[0]->thumb_width, 150u);
    ASSERT_FALSE((*results)[1].ok());
    EXPECT_EQ((*results)[1].error().message(), "Failed to open image: " + bad.string());
    EXPECT_TRUE((*results)[1].error().causes().empty());  // the outermost message alone
    ASSERT_TRUE((*results)[2].ok());
    EXPECT_EQ((*results)[2]->thumb_height, 150u);
    // 10x20 scales by 7.5, the smaller of 15 and 7.5, to 75x150.
    EXPECT_EQ((*results)[2]->thumb_width, 75u);
}

// A stop request (the window closing) ends the list at the next item: what was made stays,
// the rest are "Cancelled" and nothing is made for them.
TEST_F(ThumbnailTest, BatchStopsStartingItemsOnceAskedTo) {
    const fs::path a = source("a.png", 40, 40);
    const fs::path b = source("b.png", 40, 40);
    const fs::path c = source("c.png", 40, 40);
    int asked = 0;
    // The first question is answered no, so a.png is made. From the second on the answer is yes,
    // which cancels b.png and c.png.
    auto results = generate_thumbnails_batch_blocking(config(), {a, b, c}, [&] { return ++asked > 1; });
    ASSERT_TRUE(results.ok());
    ASSERT_EQ(results->size(), 3u);
    ASSERT_TRUE((*results)[0].ok());
    EXPECT_TRUE(fs::exists((*results)[0]->thumbnail_path));
    for (size_t i : {1u, 2u}) {
        ASSERT_FALSE((*results)[i].ok());
        EXPECT_EQ((*results)[i].error().message(), "Cancelled");
    }
    // Counts the files on disk as well, since a "Cancelled" result alone would not show that no
    // thumbnail was written.
    size_t made = 0;
    for (const auto& e : fs::directory_iterator(config().cache_dir)) made += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(made, 1u);
}

TEST_F(ThumbnailTest, BlockingBodiesWrapTheirErrors) {
    const fs::path bad = dir_->path() / "b.png";
    twk_test::write(bad, "not an image");
    // The prefix names the stage that failed: generating here, creating the generator for the zero
    // width below.
    auto r = generate_thumbnail_blocking(config(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to generate thumbnail: Failed to open image: " + bad.string());

    ThumbnailGeneratorConfig zero = config();
    zero.max_width = 0;
    // The file is bad as well, but the settings are checked first, so their error is the one
    // reported.
    auto z = generate_thumbnail_blocking(zero, bad);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().message(), "Failed to create thumbnail generator: Thumbnail dimensions must be > 0");
    // With bad settings the batch fails as a whole instead of returning an error for each path.
    auto zb = generate_thumbnails_batch_blocking(zero, {bad});
    ASSERT_FALSE(zb.ok());
    EXPECT_EQ(zb.error().message(), "Failed to create thumbnail generator: Thumbnail dimensions must be > 0");

    const fs::path good = source("good.png", 30, 60);
    auto ok = generate_thumbnail_blocking(config(), good);
    ASSERT_TRUE(ok.ok());
    auto json = rec::write_json(*ok);
    ASSERT_TRUE(json.ok());
    // Doubled braces are literal braces to fmt. The comparison fixes the names and order of the
    // keys; 30x60 scales by 2.5 to 75x150.
    EXPECT_EQ(*json, fmt::format(R"({{"thumbnail_path":"{}","original_width":30,"original_height":60,)"
                                 R"("thumb_width":75,"thumb_height":150,"file_size":{}}})",
                                 ok->thumbnail_path, ok->file_size));
}

// Sides from 1 to 8192 are taken as they are. Values outside are not clamped to the nearest limit
// but replaced by 150, so 8193 gives 150, not 8192.
TEST(DesktopThumbnailConfig, SidesAndFolder) {
    const struct {
        std::optional<uint32_t> requested;
        uint32_t side;
    } cases[] = {{std::nullopt, 150}, {0, 150}, {1, 1}, {8192, 8192}, {8193, 150}, {400, 400}};
    for (const auto& c : cases) EXPECT_EQ(desktop_thumbnail_side(c.requested), c.side);

    twk_test::ScopedEnv env{"XDG_CACHE_HOME", "HOME"};
    env.set("XDG_CACHE_HOME", "/var/tmp/cache-home");
    // The two sides are settled separately: the width of 64 is kept while the absent height
    // becomes 150.
    auto cfg = desktop_thumbnail_config(64, std::nullopt);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->cache_dir, fs::path("/var/tmp/cache-home/tarnwick/tarnwick_thumbnails"));
    EXPECT_EQ(cfg->max_width, 64u);
    EXPECT_EQ(cfg->max_height, 150u);
    EXPECT_EQ(cfg->format, ThumbnailFormat::WebP);
    EXPECT_EQ(cfg->quality, 60);

    // With neither variable set there is no place for a cache folder, so the configuration itself
    // fails.
    env.set("XDG_CACHE_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    auto none = desktop_thumbnail_config(std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    // The failed configuration is passed on as it is, and its error comes back under the same
    // prefix as bad settings.
    auto body = generate_thumbnail_blocking(none, "/x.png");
    ASSERT_FALSE(body.ok());
    EXPECT_THAT(body.error().message(), StartsWith("Failed to create thumbnail generator: "));
}
