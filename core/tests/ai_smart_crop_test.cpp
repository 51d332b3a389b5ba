// Smart crop: choice of the subject, the crop rectangle, and the whole operation.

#include <gtest/gtest.h>

#include <atomic>

#include "ai_test_support.hpp"

using namespace tarnwick;
using namespace twk_ai_test;

namespace {
// Follows smart crop from the list of detections to the finished picture: one subject is chosen,
// its box is widened by a margin and clipped to the image, and that region is cut out. The first
// tests feed hand-made boxes to the choice and to the rectangle, the later ones run the whole
// operation on drawn pictures. Boxes are fractions of the image size, rectangles are whole pixels.
// With no subject the input comes back as it was, and a detection error is passed on.
Detection det(uint64_t cls, float conf, float x = 0) {
    return Detection{cls, COCO_CLASS_NAMES[cls], conf, BoundingBox{x, 0, 0.1f, 0.1f}};
}
}  // namespace

// A person wins over other classes whatever the confidence: 0.3 beats the dog's 0.9. Among equals
// the later entry wins, so the person at x = 0.7 is taken, and without a person the second of the
// two 0.8 detections, at x = 0.3.
TEST(SmartCrop, PrefersPeopleAndLaterTies) {
    const std::vector<Detection> dog_and_person = {det(16, 0.9f), det(0, 0.3f)};
    EXPECT_EQ(ai::choose_subject(dog_and_person)->class_id, 0u);
    const std::vector<Detection> two_people = {det(0, 0.5f, 0.1f), det(0, 0.5f, 0.7f)};
    EXPECT_FLOAT_EQ(ai::choose_subject(two_people)->bbox.x, 0.7f);
    const std::vector<Detection> no_person = {det(2, 0.4f, 0.1f), det(16, 0.8f, 0.2f), det(5, 0.8f, 0.3f)};
    EXPECT_FLOAT_EQ(ai::choose_subject(no_person)->bbox.x, 0.3f);
}

TEST(SmartCrop, Rectangles) {
    struct Case {
        BoundingBox box;
        uint32_t w, h;
        uint32_t x, y, cw, ch;
    };
    // The margin is 20% of the box on each side. In the third row the box is 400 wide at 500, so
    // the margin is 80: x = 420, width = 400 + 160 = 560. In the fourth, 800 - 60 = 740 and the
    // right side is clipped at 1000, which leaves 260.
    const Case cases[] = {
        {{0.1f, 0.1f, 0.5f, 0.5f}, 1000, 800, 0, 0, 700, 560},
        {{0.0f, 0.0f, 1.0f, 1.0f}, 1000, 800, 0, 0, 1000, 800},
        {{0.5f, 0.5f, 0.4f, 0.4f}, 1000, 1000, 420, 420, 560, 560},
        {{0.8f, 0.8f, 0.3f, 0.3f}, 1000, 1000, 740, 740, 260, 260},
        {{1.0f, 0.5f, 0.0f, 0.1f}, 1000, 1000, 1000, 480, 1, 140},  // at least 1 wide, no room left
    };
    for (const Case& c : cases) {
        const ai::PixelRect r = ai::smart_crop_rect(c.box, c.w, c.h);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.width, c.cw);
        EXPECT_EQ(r.height, c.ch);
    }
}

TEST(SmartCrop, CutsAroundThePerson) {
    auto p = shared_processor();
    ASSERT_TRUE(p && p->yolox_session());
    SessionLogCapture log;
    Image8 img = canvas(500, 400);
    dog(img, {20, 20, 100, 100});          // 0.7
    person(img, {250, 150, 100, 150});     // 0.9, the subject
    // Drops the alpha band, so the four bands checked below must have been added by the crop.
    vips::VImage rgb = image(img).extract_band(0, vips::VImage::option()->set("n", 3));
    auto cropped = p->smart_crop(rgb);
    ASSERT_TRUE(cropped.ok()) << cropped.error().message();
    const ai::PixelRect r = ai::smart_crop_rect({250 / 500.0f, 150 / 400.0f, 100 / 500.0f, 150 / 400.0f}, 500, 400);
    EXPECT_EQ(cropped->width(), int(r.width));
    EXPECT_EQ(cropped->height(), int(r.height));
    EXPECT_EQ(cropped->bands(), 4) << "a crop is always RGBA";
    // The drawn person is 100 wide at 250, so the margin is 20: x = 230, width = 140. One pixel of
    // tolerance allows for rounding of the fractions.
    EXPECT_NEAR(r.x, 230, 1);
    EXPECT_NEAR(r.width, 140, 1);
    const ai::Image8 out = ai::image8_of(*cropped, 4);
    // The person's centre in the full image, moved into the crop by subtracting its origin.
    const uint8_t* centre = out.at(250 + 50 - r.x, 150 + 75 - r.y);
    EXPECT_EQ(centre[0], 255);
    EXPECT_EQ(centre[1], 0);
    EXPECT_EQ(out.at(0, 0)[0], 128) << "margin around the subject";
    EXPECT_TRUE(log.has("AI: Smart crop - subject 'person' (90%) bbox=[0.500,0.375,0.200,0.375] -> crop "));
}

TEST(SmartCrop, NothingFoundKeepsTheImageAndItsLayout) {
    auto p = shared_processor();
    ASSERT_TRUE(p && p->yolox_session());
    img::ensure_vips();
    // Adding a constant makes libvips produce floating-point pixels, so the image is cast back to
    // 16 bits and then marked as 16-bit grey.
    vips::VImage grey16 = (vips::VImage::black(300, 200) + 30000)
                              .cast(VIPS_FORMAT_USHORT)
                              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    auto result = p->smart_crop(grey16);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // One 16-bit band shows that the input was handed back without the RGBA conversion a real crop
    // goes through.
    EXPECT_EQ(result->bands(), 1);
    EXPECT_EQ(result->format(), VIPS_FORMAT_USHORT);
    EXPECT_EQ(result->width(), 300);
}

TEST(SmartCrop, ErrorsOfTheDetectionPassThrough) {
    CancelToken cancel;
    cancel.request();
    auto p = shared_processor();
    ASSERT_TRUE(p);
    auto cancelled = p->smart_crop(image(canvas(64, 64)), &cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message(), "Cancelled");
    auto none = AIImageProcessor::unavailable()->smart_crop(image(canvas(64, 64)));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "YOLOX-S model not loaded");
}

TEST(SmartCrop, EmptyRegionsNeverReachTheImageLibrary) {
    const vips::VImage img = image(canvas(1000, 1000));
    // A subject clamped to the right edge: x0 = 1000 leaves no column to cut.
    const ai::PixelRect edge = ai::smart_crop_rect({1.0f, 0.5f, 0.0f, 0.1f}, 1000, 1000);
    // The rectangle asks for a width of 1, but clipping it to the image leaves 0, which is the
    // width the message reports.
    auto result = ai::cut_out(img, edge);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Smart crop region is empty (0x140 at 1000,480)");
    // Here 740 + 260 = 1000 ends exactly on the image edge, which is still a valid cut.
    auto inside = ai::cut_out(img, ai::smart_crop_rect({0.8f, 0.8f, 0.3f, 0.3f}, 1000, 1000));
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->width(), 260);
    EXPECT_EQ(inside->height(), 260);
}
