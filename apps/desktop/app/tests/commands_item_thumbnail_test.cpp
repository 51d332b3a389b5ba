/*
 * Generates thumbnails beside their source images and measures the JPEG files that result. Sources
 * are painted with Canvas, and thumb() passes them to the command, which answers with the path of
 * the file it wrote. The tests go from the checks on the requested box, through sizes and names,
 * to focus on detected objects and its fallback to the whole image. The focus cases need the
 * detector from test_processor().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "commands/commands_item_thumbnail.hpp"
#include "commands_test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using ::testing::StartsWith;

namespace {

// Defaults to no focus and no classes, and always hands over the shared test processor, so a test
// without models has to call the command directly.
Result<std::string> thumb(const fs::path& src, uint32_t w, uint32_t h, bool focus = false,
                          std::vector<std::string> classes = {}) {
    return generate_item_thumbnail({src.string(), w, h, focus, std::move(classes)}, test_processor(), DetectionOptions{});
}

TEST(ItemThumbnail, BoxChecksComeBeforeTheSource) {
    Scratch s;
    const fs::path missing = s / "missing.png";
    // The source is missing in all three calls, so the message tells which check ran first. 8192
    // is still allowed, which is why the third call gets as far as looking for the source.
    EXPECT_EQ(thumb(missing, 8193, 10).error().message(), "Thumbnail dimensions must be <= 8192");
    EXPECT_EQ(thumb(missing, 10, 0).error().message(), "Thumbnail dimensions must be > 0");
    EXPECT_EQ(thumb(missing, 8192, 8192).error().message(), "Source image not found");
    // A folder does exist, so it passes the lookup and fails only when it is loaded.
    fs::create_directory(s / "folder.png");
    EXPECT_THAT(thumb(s / "folder.png", 10, 10).error().message(), StartsWith("Failed to load image: "));
}

TEST(ItemThumbnail, SizesAndNames) {
    Scratch s;
    write_image(s / "wide.png", Canvas(800, 600));
    write_image(s / "small.final.png", Canvas(200, 100));
    write_image(s / "photo.png", Canvas(480, 320));
    struct Case {
        fs::path src;
        // The requested box; w and h below are the size the finished thumbnail must have.
        uint32_t bw, bh;
        bool focus;
        std::vector<std::string> classes;
        uint32_t w, h;
        std::string name;
    };
    // 800 x 600 in an 80 x 80 box is scaled by 0.1 to 80 x 60. In the last row 200 x 100 is scaled
    // by 2 to 400 x 200, while the two rows before it keep the source size. Only the last
    // extension is replaced, so the inner dot of small.final stays.
    const Case cases[] = {
        {s / "wide.png", 80, 80, false, {}, 80, 60, "wide_thumb.jpg"},
        // The box (100 x 66, the height truncated) is the size; a fit into it would give 99 x 66.
        {s / "photo.png", 100, 100, false, {}, 100, 66, "photo_thumb.jpg"},
        {s / "small.final.png", 400, 400, false, {}, 200, 100, "small.final_thumb.jpg"},  // never enlarged
        {s / "small.final.png", 400, 400, true, {}, 200, 100, "small.final_thumb.jpg"},  // no classes: no focus
        // Focus on, nothing found: the whole image grows to the box.
        {s / "small.final.png", 400, 400, true, {"dog"}, 400, 200, "small.final_thumb.jpg"},
    };
    for (const auto& c : cases) {
        auto r = thumb(c.src, c.bw, c.bh, c.focus, c.classes);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, (s / c.name).string());
        EXPECT_EQ(image_size(*r), std::make_pair(c.w, c.h)) << c.src << " " << c.bw;
    }
}

TEST(ItemThumbnail, SmartFocusCutsToTheBestMatchingBox) {
    auto p = test_processor();
    // Without a loaded detector each call would fall back to the whole image, so the test stops
    // here instead of reporting misleading sizes.
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    // 500 x 300 keeps the stand-in detector's boxes exact.
    write_image(s / "scene.png", Canvas(500, 300).dog(100, 50, 50, 100).person(300, 100, 100, 50));

    auto dog = thumb(s / "scene.png", 100, 100, true, {"DOG"});
    ASSERT_TRUE(dog.ok()) << dog.error().message();
    EXPECT_EQ(image_size(*dog), std::make_pair(50u, 100u)) << "a 50 x 100 crop grows to the box height";
    auto d = img::decode_file(*dog);
    ASSERT_TRUE(d.ok());
    // The centre of the 50 x 100 result is sampled, with loose limits because JPEG does not keep
    // colours exactly.
    EXPECT_LT(d->getpoint(25, 50)[0], 40) << "the crop shows the blue dog";
    EXPECT_GT(d->getpoint(25, 50)[2], 200);

    // No cat is in the scene, so the second class has to decide; its box is 100 x 50 and already
    // fills the width.
    auto person = thumb(s / "scene.png", 100, 100, true, {"cat", "Person"});
    ASSERT_TRUE(person.ok());
    EXPECT_EQ(image_size(*person), std::make_pair(100u, 50u));

    // Class names must match in full, so part of a name or a longer one finds nothing, and 500 x
    // 300 is scaled by 0.2 to 100 x 60.
    for (const char* near_miss : {"dogs", "do"}) {
        auto whole = thumb(s / "scene.png", 100, 100, true, {near_miss});
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(image_size(*whole), std::make_pair(100u, 60u)) << near_miss;
    }

    // Without models the detector fails; the whole image is used and still grows.
    write_image(s / "tiny.png", Canvas(50, 25));
    auto none = generate_item_thumbnail({(s / "tiny.png").string(), 100, 100, true, {"dog"}},
                                        AIImageProcessor::unavailable(), DetectionOptions{});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(image_size(*none), std::make_pair(100u, 50u));
}

TEST(ItemThumbnail, TransparentPixelsKeepTheirStoredColourAndTheFileIsReplaced) {
    Scratch s;
    // Fully transparent red: dropping the alpha keeps red near 200 and green near 10, whereas
    // blending over white would raise green and blending over black would lose the red.
    write_image(s / "alpha.png", Canvas(20, 20).paint(0, 0, 20, 20, 200, 10, 10, 0));
    // The old content is no image, so the decode below succeeds only if the file was really
    // replaced.
    std::ofstream(s / "alpha_thumb.jpg") << "stale";
    auto r = thumb(s / "alpha.png", 20, 20);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto d = img::decode_file(*r);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->bands(), 3);
    EXPECT_GT(d->getpoint(10, 10)[0], 180);
    EXPECT_LT(d->getpoint(10, 10)[1], 40);
}

}  // namespace
