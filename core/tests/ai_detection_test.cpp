// Object detection on the stand-in detector: canvas geometry, decoding, the extra passes,
// suppression, and the lists the callers get.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "ai_test_support.hpp"

using namespace tarnwick;
using namespace twk_ai_test;

namespace {

// ADD_FAILURE records the failure but does not end the test, so callers still check the pointer
// before they use it.
std::shared_ptr<AIImageProcessor> processor() {
    auto p = shared_processor();
    if (!p || !p->yolox_session()) ADD_FAILURE() << "stand-in detector did not load from " << models_dir();
    return p;
}

// cls indexes COCO_CLASS_NAMES directly and must be a valid class number.
Detection det(uint64_t cls, float conf, BoundingBox box) { return Detection{cls, COCO_CLASS_NAMES[cls], conf, box}; }

}  // namespace

// Checks how an image is fitted into the 640 x 640 canvas: shrunk if needed, but not enlarged, and
// centred. pad_y is the whole row where pixels are placed, while dy keeps the exact offset, half
// rows included.
TEST(YoloxCanvas, PlacesAndScalesImages) {
    struct Case {
        uint32_t w, h;
        float scale;
        uint32_t rw, rh, px, py;
        float dy;
    };
    // For 3000 x 2000 the height is 2000 * 640 / 3000 = 426.67, rounded to 427. The margin is (640
    // - 427) / 2 = 106.5, so the image is placed at row 106 and dy stays 106.5. For 10000 x 3 the
    // height of 0.19 would round to 0 and is raised to 1.
    const Case cases[] = {
        {500, 300, 1.0f, 500, 300, 70, 170, 170.0f},
        {1000, 500, 0.64f, 640, 320, 0, 160, 160.0f},
        {640, 321, 1.0f, 640, 321, 0, 159, 159.5f},
        {3000, 2000, 640.0f / 3000.0f, 640, 427, 0, 106, 106.5f},
        {10000, 3, 0.064f, 640, 1, 0, 319, 319.5f},  // never below one row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const ai::Letterbox b = ai::yolox_letterbox(c.w, c.h);
        EXPECT_FLOAT_EQ(b.scale, c.scale);
        EXPECT_EQ(b.width, c.rw);
        EXPECT_EQ(b.height, c.rh);
        EXPECT_EQ(b.pad_x, c.px);
        EXPECT_EQ(b.pad_y, c.py);
        EXPECT_FLOAT_EQ(b.dy, c.dy);
    }
}

// A pixel of 10, 20, 30 must land as 30, 20, 10 in three successive planes. The second pixel has
// alpha 0 and its colour is still written, so alpha plays no part.
TEST(YoloxCanvas, FillsBluePlaneFirstAroundTheFill) {
    ai::Image8 img(2, 1, 4);
    img.px = {10, 20, 30, 255, 40, 50, 60, 0};
    // The buffer is filled with 114 beforehand, so the checks beside the two pixels show that the
    // call writes nothing outside the image.
    std::vector<float> t(size_t(3) * 640 * 640, 114.0f);
    ai::fill_bgr_planar(t.data(), img, 70, 170);
    const size_t plane = 640 * 640, at = 170 * 640 + 70;
    EXPECT_EQ(t[at], 30.0f);
    EXPECT_EQ(t[plane + at], 20.0f);
    EXPECT_EQ(t[2 * plane + at], 10.0f);
    EXPECT_EQ(t[at + 1], 60.0f);
    EXPECT_EQ(t[at - 1], 114.0f);
    EXPECT_EQ(t[at + 2], 114.0f);
}

// The expected list runs by falling confidence, 0.9, 0.8, 0.7, and boxes are fractions of the
// image's width and height.
TEST(ObjectDetection, ReportsPaintedObjectsWithExactBoxes) {
    auto p = processor();
    ASSERT_TRUE(p);
    // 500 x 300 is not scaled and lies at an even offset: boxes come back exact.
    Image8 img = canvas(500, 300);
    person(img, {100, 50, 80, 120});
    car(img, {300, 200, 150, 60});
    dog(img, {10, 260, 40, 30});
    auto found = p->detect_objects(image(img), {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 3u);
    const Detection expected[] = {
        det(0, 0.9f, {100 / 500.0f, 50 / 300.0f, 80 / 500.0f, 120 / 300.0f}),
        det(2, 0.8f, {300 / 500.0f, 200 / 300.0f, 150 / 500.0f, 60 / 300.0f}),
        det(16, 0.7f, {10 / 500.0f, 260 / 300.0f, 40 / 500.0f, 30 / 300.0f}),
    };
    // A tolerance of 1e-5 is 0.005 pixels on the 500-pixel side, so a box that is off by even half
    // a pixel fails.
    for (size_t i = 0; i < 3; ++i) {
        const Detection& d = (*found)[i];
        EXPECT_EQ(d.class_id, expected[i].class_id);
        EXPECT_EQ(d.class_name, expected[i].class_name);
        EXPECT_FLOAT_EQ(d.confidence, expected[i].confidence);
        EXPECT_NEAR(d.bbox.x, expected[i].bbox.x, 1e-5);
        EXPECT_NEAR(d.bbox.y, expected[i].bbox.y, 1e-5);
        EXPECT_NEAR(d.bbox.width, expected[i].bbox.width, 1e-5);
        EXPECT_NEAR(d.bbox.height, expected[i].bbox.height, 1e-5);
    }
}

TEST(ObjectDetection, ScaledAndOddImagesMapBackToTheImage) {
    auto p = processor();
    ASSERT_TRUE(p);
    struct Case {
        uint32_t w, h;
        Rect patch;
        float tolerance;  // Lanczos blurs the patch edges of a scaled image by about a pixel
    };
    // Each tolerance is a number of pixels divided by the shorter side and is used for both axes,
    // so 3 / 500 allows 3 rows but 6 columns of the 1000 x 500 image. In the 321-row case, row 41
    // is placed at 159 + 41 = 200 and decoded as 200 - 159.5 = 40.5, an error of 0.5 / 321, just
    // within 0.6 / 321.
    const Case cases[] = {
        {1000, 500, {200, 100, 300, 200}, 3.0f / 500},
        {640, 321, {40, 41, 100, 100}, 0.6f / 321},  // decoding subtracts 159.5 where 159 was placed
        {2400, 1800, {1200, 300, 600, 900}, 5.0f / 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Image8 img = canvas(c.w, c.h);
        person(img, c.patch);
        auto found = p->detect_objects(image(img), {});
        ASSERT_TRUE(found.ok()) << found.error().message();
        ASSERT_EQ(found->size(), 1u);
        const BoundingBox& b = found->front().bbox;
        EXPECT_NEAR(b.x, float(c.patch.x) / c.w, c.tolerance);
        EXPECT_NEAR(b.y, float(c.patch.y) / c.h, c.tolerance);
        EXPECT_NEAR(b.width, float(c.patch.w) / c.w, c.tolerance);
        EXPECT_NEAR(b.height, float(c.patch.h) / c.h, c.tolerance);
    }
}

TEST(ObjectDetection, ReadsGreyAndSixteenBitImages) {
    auto p = processor();
    ASSERT_TRUE(p);
    img::ensure_vips();
    // A 16-bit RGB image with a red patch, and a grey image in which nothing is found.
    Image8 img = canvas(320, 200);
    person(img, {20, 20, 60, 60});
    // Multiplying by 257 spreads 8-bit values over the full 16-bit range: 255 becomes 65535. The
    // arithmetic yields a float image, hence the cast back, and the RGB16 tag tells vips which
    // range the values use.
    vips::VImage rgb16 = (image(img).extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_USHORT) * 257)
                             .cast(VIPS_FORMAT_USHORT)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    auto found = p->detect_objects(rgb16, {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().class_name, "person");
    // Adding 200 to the black image gives one band of even grey, which is cast to 8 bits before
    // the call.
    vips::VImage grey = vips::VImage::black(300, 200) + 200;
    auto none = p->detect_objects(grey.cast(VIPS_FORMAT_UCHAR), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Calls run_yolox directly to see the rows before suppression. On a plain canvas the confidences
// are 0, so a row equal to the threshold has to be kept.
TEST(ObjectDetection, ThresholdZeroKeepsEveryRow) {
    auto p = processor();
    ASSERT_TRUE(p);
    auto rows = AIImageProcessor::run_yolox(*p->yolox_session(), image(canvas(64, 64)), 0.0f);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 8400u);
    // A zero row: objectness 0, every class product 0: "person" at confidence 0.
    EXPECT_EQ(rows->front().class_id, 0u);
    // All class scores tie at 0, and the lowest class number wins the tie.
    EXPECT_EQ(rows->front().class_name, "person");
    EXPECT_EQ(rows->front().confidence, 0.0f);
}

// At 1921 pixels the image is one above the large-scan limit, so the plain pass, the mirror pass
// and four corner crops each find the person: 1 + 1 + 4 = 6 raw detections.
TEST(ObjectDetection, MirrorAndCornerPassesMergeIntoOneDetection) {
    auto p = processor();
    ASSERT_TRUE(p);
    // Must exist before the detection runs to catch its messages. The checks match text, so a
    // change in log wording or number format fails this test.
    SessionLogCapture log;
    Image8 img = canvas(1921, 1921);
    person(img, {300, 400, 500, 600});
    auto found = p->detect_objects(image(img), DetectionOptions{0.25f, 0.45f, true, true});
    ASSERT_TRUE(found.ok()) << found.error().message();
    // The person covers columns 300 to 800 and rows 400 to 1000. The bottom right crop starts at
    // 481 on both axes and holds 319 x 519 of the 500 x 600 pixels, an overlap of 0.55, still
    // above the tolerance of 0.45. Were a right-hand part kept instead of the whole box, x would
    // be 481 and miss the check below.
    ASSERT_EQ(found->size(), 1u) << "the passes find the same person";
    EXPECT_NEAR(found->front().bbox.x, 300.0f / 1921, 4.0f / 1921);
    EXPECT_TRUE(log.has("AI: Detecting objects in 1921x1921 image (EP=CPU, conf=0.25, overlap=0.45, mirror=true, "
                        "tiles=true)"));
    EXPECT_TRUE(log.has("AI: Mirror-scan pass: 1 raw detections"));
    // Every 1440-pixel corner crop holds the person, the right ones only its part from
    // column 481 on: that part overlaps the whole box by 0.64 and is suppressed.
    EXPECT_TRUE(log.has("AI: Tile passes added 4 detections (total raw: 6)")) << log.text();
    EXPECT_TRUE(log.has("AI: Detected 1 objects in "));
}

TEST(ObjectDetection, PassMappings) {
    // Mirror: x -> max(0, 1 - x - width).
    EXPECT_NEAR(ai::unmirror_box({0.1f, 0.3f, 0.2f, 0.4f}).x, 0.7f, 1e-6);
    // 1 - 0.9 - 0.2 is -0.1, which is clamped to the left edge.
    EXPECT_EQ(ai::unmirror_box({0.9f, 0.3f, 0.2f, 0.4f}).x, 0.0f);
    // Corner crops of a 4000 x 3000 image.
    const auto crops = ai::corner_crops(4000, 3000);
    ASSERT_EQ(crops.size(), 4u);
    // Each crop is three quarters of the image per side, and the far ones end at the image edge:
    // 4000 - 3000 = 1000 and 3000 - 2250 = 750. The order is top left, top right, bottom left,
    // bottom right.
    const uint32_t expected[4][2] = {{0, 0}, {1000, 0}, {0, 750}, {1000, 750}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(crops[i].x, expected[i][0]);
        EXPECT_EQ(crops[i].y, expected[i][1]);
        EXPECT_EQ(crops[i].width, 3000u);
        EXPECT_EQ(crops[i].height, 2250u);
    }
    // Worked through for the bottom right crop: x is (1500 + 1000) / 4000 = 0.625, y is (1125 +
    // 750) / 3000 = 0.625, and the size becomes 0.075 x 0.15.
    const BoundingBox mapped = ai::map_crop_box({0.5f, 0.5f, 0.1f, 0.2f}, crops[3], 4000, 3000);
    EXPECT_FLOAT_EQ(mapped.x, (0.5f * 3000 + 1000) / 4000);
    EXPECT_FLOAT_EQ(mapped.y, (0.5f * 2250 + 750) / 3000);
    EXPECT_FLOAT_EQ(mapped.width, 0.1f * 3000 / 4000);
    EXPECT_FLOAT_EQ(mapped.height, 0.2f * 2250 / 3000);
}

// The shorter side is exactly 1920 and the longer one well above it, so this fails if the limit is
// tested against the longer side or with "at least".
TEST(ObjectDetection, LargeImageScanOnlyAboveTheLimit) {
    auto p = processor();
    ASSERT_TRUE(p);
    SessionLogCapture log;
    Image8 img = canvas(1920, 2400);
    person(img, {100, 100, 200, 200});
    auto found = p->detect_objects(image(img), DetectionOptions{0.25f, 0.45f, false, true});
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(log.has("Tile passes")) << "the shorter side must exceed 1920";
}

// Suppression ignores the class and drops a box only when its overlap with a kept one is not
// within the tolerance. Results come out by falling confidence, which is why the second case
// expects 2 before 0.
TEST(ObjectDetection, SuppressionKeepsTheBestOfOverlappingBoxes) {
    const BoundingBox a{0.0f, 0.0f, 0.5f, 0.5f};
    const BoundingBox b{0.25f, 0.0f, 0.5f, 0.5f};  // IoU with a: 0.125 / 0.375 = 1/3
    struct Case {
        std::vector<Detection> raw;
        float tolerance;
        std::vector<uint64_t> kept_classes;
    };
    // Taken from box_iou itself, since a handwritten 1/3 might differ in the last bit and miss the
    // case of exact equality.
    const float third = box_iou(a, b);
    // In the last case both boxes have no area, so the overlap is 0 / 0. NaN fails every ordered
    // comparison, so the test has to be "keep if overlap <= tolerance"; "drop if overlap >
    // tolerance" would keep both.
    const Case cases[] = {
        {{det(0, 0.5f, a), det(2, 0.9f, b)}, 0.3f, {2}},             // different classes: best wins
        {{det(0, 0.5f, a), det(2, 0.9f, b)}, third, {2, 0}},         // equal to the tolerance: kept
        {{det(3, 0.6f, a), det(5, 0.6f, a)}, 0.45f, {3}},            // equal confidence: earlier stays
        {{det(3, 0.6f, a), det(5, 0.6f, a), det(7, 0.1f, b)}, 1.0f, {3, 5, 7}},  // nothing above 1.0
        {{det(1, 0.9f, {0.5f, 0.5f, 0, 0}), det(4, 0.8f, {0.5f, 0.5f, 0, 0})}, 1.0f, {1}},  // NaN overlap
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> kept;
        for (const auto& d : ai::sort_and_suppress(c.raw, c.tolerance)) kept.push_back(d.class_id);
        EXPECT_EQ(kept, c.kept_classes);
    }
}

// The unavailable processor must also answer "Cancelled", so the flag has to be checked before the
// lack of a model is reported.
TEST(ObjectDetection, CancelFlagWinsOverEverything) {
    CancelToken cancel;
    cancel.request();
    for (auto p : {AIImageProcessor::unavailable(), processor()}) {
        ASSERT_TRUE(p);
        auto result = p->detect_objects(image(canvas(32, 32)), {}, &cancel);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Cancelled");
    }
}

// The x values serve as labels for the boxes. Classes 7, 3, 5 and 2 pass in the order of the list,
// not by class number, while 0 and 6 are left out.
TEST(ObjectDetection, VehicleBoxesKeepListOrder) {
    const std::vector<Detection> list = {det(7, 0.9f, {0.1f, 0, 0, 0}), det(0, 0.8f, {0.2f, 0, 0, 0}),
                                         det(3, 0.7f, {0.3f, 0, 0, 0}), det(5, 0.6f, {0.4f, 0, 0, 0}),
                                         det(2, 0.5f, {0.5f, 0, 0, 0}), det(6, 0.4f, {0.6f, 0, 0, 0})};
    std::vector<float> xs;
    for (const auto& b : vehicle_boxes(list)) xs.push_back(b.x);
    EXPECT_EQ(xs, (std::vector<float>{0.1f, 0.3f, 0.4f, 0.5f}));
}
