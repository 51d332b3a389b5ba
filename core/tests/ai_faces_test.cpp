// Face detection on the stand-in YuNet model, the privacy blur and its Gaussian.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>

#include "ai_test_support.hpp"

using namespace tarnwick;
using namespace twk_ai_test;

namespace {

// A failed load is recorded with ADD_FAILURE, which lets a function with a return value go on, and
// the pointer is returned even when it is null. Callers therefore need their own ASSERT_TRUE(p)
// before they use it.
std::shared_ptr<AIImageProcessor> processor() {
    auto p = shared_processor();
    if (!p || !p->face_session()) ADD_FAILURE() << "stand-in face model did not load from " << models_dir();
    return p;
}

// Grown face box in pixels of the image.
struct PixelBox {
    float x, y, w, h;
};
// Detection boxes are fractions of the picture, so x and width scale with w, y and height with h.
// In a 1000 x 500 picture a width of 0.28 is 280 pixels.
PixelBox pixels(const BoundingBox& b, uint32_t w, uint32_t h) { return {b.x * w, b.y * h, b.width * w, b.height * h}; }

// Four channels are forced so that the byte comparisons below can compare whole pixels of 4 bytes
// with the source canvas.
ai::Image8 pixels_of(const vips::VImage& img) { return ai::image8_of(img, 4); }

}  // namespace

// A requested confidence is limited to 0.3..0.9, and no request means 0.6.
TEST(FaceDetection, ThresholdIsClamped) {
    EXPECT_FLOAT_EQ(ai::face_threshold(0.95f), 0.9f);
    EXPECT_FLOAT_EQ(ai::face_threshold(0.1f), 0.3f);
    EXPECT_FLOAT_EQ(ai::face_threshold(std::nullopt), 0.6f);
    EXPECT_FLOAT_EQ(ai::face_threshold(0.45f), 0.45f);
}

// The longer side becomes 640 and the other is cut down to a whole number, then centred with the
// padding halved. For 3000 x 2000 the height is 2000 * 640 / 3000 = 426.67, so 426, and the top
// padding is (640 - 426) / 2 = 107.
TEST(FaceDetection, CanvasTruncatesSizes) {
    struct Case {
        uint32_t w, h, rw, rh, px, py;
    };
    const Case cases[] = {
        {1000, 500, 640, 320, 0, 160}, {640, 640, 640, 640, 0, 0}, {3000, 2000, 640, 426, 0, 107},
        {5000, 4, 640, 0, 0, 320},  // a very thin image leaves nothing to resample
    };
    for (const Case& c : cases) {
        const ai::Letterbox b = ai::yunet_letterbox(c.w, c.h);
        EXPECT_EQ(b.width, c.rw);
        EXPECT_EQ(b.height, c.rh);
        EXPECT_EQ(b.pad_x, c.px);
        EXPECT_EQ(b.pad_y, c.py);
    }
}

TEST(FaceDetection, FindsFacesGrownByAFifthPerSide) {
    auto p = processor();
    ASSERT_TRUE(p);
    SessionLogCapture log;
    Image8 img = canvas(640, 640);
    // The picture already has the canvas size, so no resampling blurs the result and the tolerance
    // can be tight. Growth is 20 % of the box per side: x = 200 - 20 = 180 and width = 100 + 40 =
    // 140; y = 150 - 24 = 126 and height = 120 + 48 = 168.
    face(img, {200, 150, 100, 120});
    auto faces = p->detect_faces(image(img), std::nullopt);
    ASSERT_TRUE(faces.ok()) << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    const PixelBox b = pixels(faces->front(), 640, 640);
    EXPECT_NEAR(b.x, 180.0f, 1e-3);
    EXPECT_NEAR(b.y, 126.0f, 1e-3);
    EXPECT_NEAR(b.w, 140.0f, 1e-3);
    EXPECT_NEAR(b.h, 168.0f, 1e-3);
    EXPECT_TRUE(log.has("AI: Detecting faces in 640x640 image (EP=CPU)"));
    EXPECT_TRUE(log.has("AI: Detected 1 faces in "));
    EXPECT_TRUE(log.has("AI-OP START: YuNet Face Detection (640x640)"));
}

TEST(FaceDetection, ScaledImagesAndTheLeftBorder) {
    auto p = processor();
    ASSERT_TRUE(p);
    // 1000 x 500 is shrunk to 640 x 320 at row 160; a face at the left border keeps the
    // full grown width (the part cut off at x = 0 is not taken off).
    Image8 img = canvas(1000, 500);
    face(img, {0, 100, 200, 100});
    auto faces = p->detect_faces(image(img), std::nullopt);
    ASSERT_TRUE(faces.ok()) << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    const PixelBox b = pixels(faces->front(), 1000, 500);
    EXPECT_EQ(b.x, 0.0f);
    // The width is 200 + 2 * 40 = 280 although x = -40 was raised to 0. One canvas pixel covers
    // about 1.56 image pixels here, hence the tolerance of 3.
    EXPECT_NEAR(b.w, 280.0f, 3.0f);
    EXPECT_NEAR(b.y, 80.0f, 3.0f);
    EXPECT_NEAR(b.h, 140.0f, 3.0f);
}

TEST(FaceDetection, ConfidenceDecidesWhichFacesCount) {
    auto p = processor();
    ASSERT_TRUE(p);
    Image8 img = canvas(640, 480);
    face(img, {50, 50, 100, 100});         // score 1.0
    faint_face(img, {400, 200, 60, 60});   // score 0.5
    struct Case {
        std::optional<float> confidence;
        size_t faces;
    };
    // The requests pass through the same limits as above: 0.1 acts as 0.3 and finds both faces,
    // 0.99 acts as 0.9 and still finds the face of score 1.0. The request of 0.5 shows that a
    // score equal to the threshold counts.
    for (const Case& c : {Case{std::nullopt, 1}, Case{0.1f, 2}, Case{0.5f, 2}, Case{0.55f, 1}, Case{0.99f, 1}}) {
        auto faces = p->detect_faces(image(img), c.confidence);
        ASSERT_TRUE(faces.ok());
        // A missing confidence is printed as -1 in the failure text.
        EXPECT_EQ(faces->size(), c.faces) << (c.confidence ? *c.confidence : -1.0f);
    }
    // Largest first.
    auto both = p->detect_faces(image(img), 0.3f);
    ASSERT_TRUE(both.ok());
    ASSERT_EQ(both->size(), 2u);
    EXPECT_GT((*both)[0].width * (*both)[0].height, (*both)[1].width * (*both)[1].height);
}

TEST(FaceDetection, SuppressionKeepsTheLargerFace) {
    // The small box lies wholly inside the big one and covers 0.1225 / 0.16, about 77 %, of it;
    // the third touches neither. The input starts with the small box, so the result cannot come
    // from input order alone: the larger face has to be ranked first.
    const BoundingBox big{0.1f, 0.1f, 0.4f, 0.4f}, small{0.12f, 0.12f, 0.35f, 0.35f}, apart{0.7f, 0.7f, 0.1f, 0.1f};
    const auto kept = ai::suppress_faces({small, apart, big});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], big);
    EXPECT_EQ(kept[1], apart);
}

TEST(PrivacyBlur, BlursFacesAndVehiclesOnly) {
    auto p = processor();
    ASSERT_TRUE(p);
    SessionLogCapture log;
    Image8 img = canvas(640, 480);
    face(img, {100, 100, 80, 80});
    car(img, {400, 300, 120, 60});
    person(img, {500, 40, 60, 100});  // a person is not a vehicle: left sharp
    // Texture inside the face so that the blur is visible inside the region.
    for (uint32_t x = 110; x < 170; x += 2) img.at(x, 140)[1] = 255;
    // Every second column is changed, so neighbouring pixels differ and smoothing has to move
    // their values. On a flat car the blur would leave no trace to test for.
    for (uint32_t x = 410; x < 510; x += 2) img.at(x, 330)[1] = 210;  // still "car" green
    auto blurred = p->privacy_blur(image(img), 4.0f, std::nullopt);
    ASSERT_TRUE(blurred.ok()) << blurred.error().message();
    EXPECT_TRUE(log.has("AI: Privacy blur - blurring 1 faces + 1 vehicles"));
    ASSERT_EQ(blurred->bands(), 4);
    ASSERT_EQ(blurred->width(), 640);
    ASSERT_EQ(blurred->height(), 480);
    const Image8 out = pixels_of(*blurred);
    EXPECT_NE(out.at(110, 140)[1], 255) << "face texture smoothed";
    EXPECT_NE(out.at(410, 330)[1], 210) << "car texture smoothed";
    // The striped row lies 30 rows below this corner. The background just outside the box must not
    // leak in either, which holds only if the region is blurred on its own with its border pixels
    // repeated.
    EXPECT_EQ(std::memcmp(out.at(400, 300), img.at(400, 300), 4), 0)
        << "a vehicle box is not grown: its flat corner sees only its own colour";
    EXPECT_EQ(std::memcmp(out.at(500, 40), img.at(500, 40), 4), 0) << "person untouched";
    EXPECT_EQ(std::memcmp(out.at(5, 5), img.at(5, 5), 4), 0) << "background untouched";
    // The face region grows by 20 % per side: (84, 84) is inside it, (80, 80) is not.
    EXPECT_EQ(std::memcmp(out.at(70, 70), img.at(70, 70), 4), 0);
}

TEST(PrivacyBlur, NothingFoundReturnsTheImageUnchanged) {
    auto p = processor();
    ASSERT_TRUE(p);
    SessionLogCapture log;
    Image8 img = canvas(200, 100);
    dog(img, {20, 20, 30, 30});
    // Three bands make the pass-through visible: a result converted to four bands would fail the
    // count below.
    vips::VImage rgb = image(img).extract_band(0, vips::VImage::option()->set("n", 3));
    auto result = p->privacy_blur(rgb, 10.0f, std::nullopt);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->bands(), 3) << "same layout as the input";
    EXPECT_TRUE(log.has("AI: Privacy blur - no targets detected"));
    // Only a bus-like vehicle and no face: one region.
    Image8 cars = canvas(200, 100);
    car(cars, {100, 20, 40, 40});
    SessionLogCapture log2;
    auto one = p->privacy_blur(image(cars), 10.0f, std::nullopt);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(log2.has("AI: Privacy blur - blurring 0 faces + 1 vehicles"));
}

TEST(PrivacyBlur, RefusesStrengthsWithoutAGaussian) {
    auto p = processor();
    ASSERT_TRUE(p);
    Image8 img = canvas(64, 64);
    face(img, {10, 10, 20, 20});
    // Each of these gives no usable kernel width. NaN is the one that a plain "strength <= 0" test
    // would let through, since comparisons with NaN are false.
    for (float strength : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity()}) {
        auto result = p->privacy_blur(image(img), strength, std::nullopt);
        ASSERT_FALSE(result.ok()) << strength;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the printed form of the number open.
        EXPECT_EQ(result.error().message().rfind("Privacy blur strength must be a positive number, got ", 0), 0u);
    }
}

TEST(PrivacyBlur, NeedsBothModels) {
    const fs::path dir = scratch_dir("detector_only");
    // Only the detector's model is copied, so the processor has vehicles but no face session. The
    // operation is still listed, and the missing model is reported when it runs.
    fs::copy_file(models_dir() / model_file(ai::ModelKind::Detection), dir / model_file(ai::ModelKind::Detection));
    auto p = ai::build_processor(cpu_hardware(), dir, false, false, true);
    ASSERT_TRUE(p->yolox_session());
    EXPECT_EQ(p->available_operations().back(), AIOperation::PrivacyBlur) << "listed whenever the detector exists";
    auto result = p->privacy_blur(image(canvas(64, 64)), 5.0f, std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "YuNet face model not loaded");

    CancelToken cancel;
    cancel.request();
    // The same call with a raised token reports the cancel instead of the missing model, so the
    // token has to be looked at first.
    auto cancelled = p->privacy_blur(image(canvas(64, 64)), 5.0f, std::nullopt, &cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message(), "Cancelled");
}

TEST(PrivacyBlur, RegionsInPixels) {
    struct Case {
        BoundingBox box;
        uint32_t x, y, w, h;
    };
    const Case cases[] = {
        {{0.1f, 0.2f, 0.3f, 0.4f}, 100, 100, 300, 200},
        {{1.0f, 0.2f, 0.3f, 0.4f}, 1000, 100, 0, 200},  // at the right edge: zero width, skipped
        {{0.9f, 0.9f, 0.5f, 0.5f}, 900, 450, 100, 50},  // clipped to the image
    };
    for (const Case& c : cases) {
        // Position and size are scaled separately and then clipped: for the last case 0.5 * 1000 =
        // 500 columns are wanted from 900 on, and 1000 - 900 = 100 remain.
        const ai::PixelRect r = ai::blur_region(c.box, 1000, 500);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.width, c.w);
        EXPECT_EQ(r.height, c.h);
    }
}

TEST(PrivacyBlur, GaussianKernelAndEdges) {
    // One bright pixel, sigma 1: radius 2, centre weight w0 = 1 / (1 + 2e^-0.5 + 2e^-2).
    ai::Image8 dot(9, 9, 4);
    dot.at(4, 4)[0] = 255;
    dot = ai::gaussian_blur(dot, 1.0f);
    const double w0 = 1.0 / (1.0 + 2.0 * std::exp(-0.5) + 2.0 * std::exp(-2.0));
    // The blur runs along rows and then columns, so the centre weight counts twice: w0 is about
    // 0.4026, and 255 * w0 * w0 = 41.3 is stored as 41.
    EXPECT_EQ(dot.at(4, 4)[0], uint8_t(std::lround(255.0 * w0 * w0)));
    EXPECT_EQ(dot.at(7, 4)[0], 0) << "nothing beyond the radius of 2";
    EXPECT_GT(dot.at(6, 4)[0], 0);
    // A flat region stays flat: borders extend their own pixels.
    ai::Image8 flat(5, 3, 4);
    // The value 77 comes back exactly only if the kernel weights add up to 1 at the borders too.
    std::fill(flat.px.begin(), flat.px.end(), 77);
    flat = ai::gaussian_blur(flat, 2.5f);
    for (uint8_t v : flat.px) EXPECT_EQ(v, 77);
}

TEST(PrivacyBlur, ResultOwnsItsPixels) {
    // The blurred image is built from a buffer that the operation frees before returning:
    // the image must hold a copy. A 4 MB buffer is returned to the system when freed, so a
    // borrowed one would fault here.
    vips::VImage img;
    {
        ai::Image8 big(1155, 866, 4);
        std::fill(big.px.begin(), big.px.end(), 99);
        img = ai::image_of(big);
    }
    // A second buffer of the same size is filled with 7 after the first is gone. If the allocator
    // hands out the old memory again, a borrowed image would read 7 instead of 99.
    std::vector<uint8_t> other(size_t(1155) * 866 * 4, 7);
    const ai::Image8 back = ai::image8_of(img, 4);
    EXPECT_EQ(back.px.front(), 99);
    EXPECT_EQ(back.px.back(), 99);
    EXPECT_EQ(other.front(), 7);
}
