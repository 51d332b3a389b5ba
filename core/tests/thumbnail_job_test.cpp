/*
 * Exercises the step that turns a thumbnail request, given as text and optional numbers, into a
 * file. The parsers for colour, crop mode, focus names and watermark position are tried on good
 * and bad text, then a request is merged over the settings. The last test runs the whole path:
 * encoded input file, detector callback, confidence and focus filter, crop, written output.
 * Results carry either a value or an error with a chain of messages, so refusals are checked by
 * exact wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_util.hpp"
#include "tarnwick/convert/thumbnail_job.hpp"
#include "tarnwick/image/encode.hpp"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;

// Leading # signs are dropped, the rest must be six bytes, and each pair is read as one component
// in red, green, blue order. A pair may be a plus and one digit, so "+F+F+F" gives 0x0F, or 15,
// three times, while "++" has no digit and fails.
TEST(ThumbnailJob, ParseFillColor) {
    struct Case {
        const char* text;
        std::optional<Rgb8> colour;
        // Messages run from the outer context to the inner cause. The list is read only when
        // colour is empty, which marks the text as refused.
        std::vector<std::string> error_chain;
    };
    const std::vector<Case> cases = {
        {"#ff8000", Rgb8{255, 128, 0}, {}},
        {"##ff8000", Rgb8{255, 128, 0}, {}},
        {"ff8000", Rgb8{255, 128, 0}, {}},
        {"FFfF00", Rgb8{255, 255, 0}, {}},
        {"+F+F+F", Rgb8{15, 15, 15}, {}},
        {"ff800", std::nullopt, {"Fill color must be 6-digit hex (RRGGBB): ff800"}},
        {"#", std::nullopt, {"Fill color must be 6-digit hex (RRGGBB): "}},
        {"gg0000", std::nullopt, {"Invalid red component in fill color", "invalid digit found in string"}},
        {"00gg00", std::nullopt, {"Invalid green component in fill color", "invalid digit found in string"}},
        {"0000+g", std::nullopt, {"Invalid blue component in fill color", "invalid digit found in string"}},
        {"++0000", std::nullopt, {"Invalid red component in fill color", "invalid digit found in string"}},
        // Six bytes that are not six characters: refused, never split inside a character.
        {"a\xc3\xa9\xe2\x82\xac", std::nullopt,
         {"Invalid red component in fill color", "invalid digit found in string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_fill_color(c.text);
        if (c.colour) {
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(r.value(), *c.colour);
        } else {
            ASSERT_FALSE(r.ok());
            // The length message quotes what is left after the # signs, which is why the text "#"
            // leaves nothing after the colon.
            EXPECT_EQ(r.error().chain(), c.error_chain);
        }
    }
}

// Letter case is ignored and "pad" is a second name for fill. Text is neither trimmed nor
// completed, so " scale" and "fil" are refused, and the message quotes the text with its space
// intact.
TEST(ThumbnailJob, ParseCropMode) {
    const std::vector<std::pair<std::string, CropMode>> good = {
        {"scale", CropMode::Scale}, {"Center", CropMode::Center}, {"SMART", CropMode::Smart},
        {"face", CropMode::Face},   {"fill", CropMode::Fill},     {"PAD", CropMode::Fill},
    };
    for (const auto& [text, mode] : good) {
        auto r = parse_crop_mode(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r.value(), mode) << text;
    }
    for (const char* bad : {"diagonal", "", " scale", "fil"}) {
        auto r = parse_crop_mode(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(),
                  std::string("Invalid crop mode: '") + bad + "'. Use: scale, center, smart, face, or fill");
    }
}

// The box stays at its default because the focus checks look at class names only.
Detection det(const std::string& name, float confidence) {
    Detection d;
    d.class_name = name;
    d.confidence = confidence;
    return d;
}

TEST(ThumbnailJob, FocusClasses) {
    EXPECT_EQ(parse_focus_classes(" Person , CAR"), (std::vector<std::string>{"person", "car"}));
    // The piece after a trailing comma is kept as an empty name, which matters for the matching
    // below.
    EXPECT_EQ(parse_focus_classes("person,"), (std::vector<std::string>{"person", ""}));
    // The literal is split because the D of "Dog" would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(parse_focus_classes("\xc2\xa0" "Dog\t"), (std::vector<std::string>{"dog"}));

    const auto names = parse_focus_classes(" Person , CAR");
    // Filtering drops the dog and keeps the other two in their given order.
    auto kept = retain_focus_matches({det("person", 0.9f), det("dog", 0.8f), det("car", 0.7f)}, names);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].class_name, "person");
    EXPECT_EQ(kept[1].class_name, "car");

    // A substring matches; an empty name matches every class.
    EXPECT_TRUE(class_matches_focus("sports car", {"car"}));
    EXPECT_FALSE(class_matches_focus("dog", {"person"}));
    // A stray comma in the focus text therefore switches the narrowing off: "person," accepts a
    // dog.
    EXPECT_TRUE(class_matches_focus("dog", parse_focus_classes("person,")));
}

// Letter case is ignored and the hyphen may be left out, but an underscore in its place is
// refused, as is the spelling "centre".
TEST(ThumbnailJob, WatermarkAnchorNames) {
    const std::vector<std::pair<std::string, WatermarkAnchor>> good = {
        {"center", WatermarkAnchor::Center},          {"Top-Left", WatermarkAnchor::TopLeft},
        {"topright", WatermarkAnchor::TopRight},      {"BOTTOMLEFT", WatermarkAnchor::BottomLeft},
        {"bottom-right", WatermarkAnchor::BottomRight},
    };
    for (const auto& [text, anchor] : good) {
        auto r = parse_thumbnail_anchor(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r.value(), anchor) << text;
    }
    for (const char* bad : {"upper-left", "", "top_left", "centre"}) {
        auto r = parse_thumbnail_anchor(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), std::string("Invalid watermark position: '") + bad +
                                           "'. Use: top-left, top-right, bottom-left, bottom-right, or center");
    }
}

// A field set in the request wins over the settings, and an unset one falls back to them. The same
// two functions are called with an empty and a filled request to show both directions.
TEST(ThumbnailJob, RequestOverSettings) {
    TarnwickSettings settings = default_settings();
    settings.thumbnail.size = 64;
    settings.thumbnail.crop_mode = "center";
    settings.thumbnail.focus_on = {"person", "car"};
    settings.thumbnail.confidence = 0.7f;
    settings.output.format = "png";
    settings.output.quality = 55;

    ThumbnailRequest unset;
    const ThumbnailOptions from_settings = settle_thumbnail_options(unset, settings);
    EXPECT_EQ(from_settings.crop, "center");
    EXPECT_EQ(from_settings.format, "png");
    EXPECT_EQ(from_settings.quality, 55);
    // The settings hold a list while the options hold one text, so the names are joined with a
    // comma, the separator that parse_focus_classes splits on.
    EXPECT_EQ(from_settings.focus_on, std::optional<std::string>("person,car"));
    EXPECT_EQ(from_settings.confidence, 0.7f);
    // The preset size is one number used for both sides, so 64 gives a 64x64 box.
    auto box = settle_thumbnail_box(unset, settings);
    ASSERT_TRUE(box.ok());
    EXPECT_EQ(box->width, 64u);
    EXPECT_EQ(box->height, 64u);

    ThumbnailRequest given;
    given.crop = "fill";
    given.format = "jpg";
    given.quality = 90;
    given.detect_objects = true;
    given.focus_on = "dog";
    given.confidence = 0.1f;
    given.require_focus = true;
    // This replaces the preset of 64, but a full pair of width and height, set further down, wins
    // over it.
    given.size = 128;
    const ThumbnailOptions overlaid = settle_thumbnail_options(given, settings);
    EXPECT_EQ(overlaid.crop, "fill");
    EXPECT_EQ(overlaid.format, "jpg");
    EXPECT_EQ(overlaid.quality, 90);
    EXPECT_TRUE(overlaid.detect_objects);
    EXPECT_EQ(overlaid.focus_on, std::optional<std::string>("dog"));
    EXPECT_EQ(overlaid.confidence, 0.1f);
    EXPECT_TRUE(overlaid.require_focus);
    box = settle_thumbnail_box(given, settings);
    ASSERT_TRUE(box.ok());
    EXPECT_EQ(box->width, 128u);

    // A custom box needs both sides; one side alone falls back to the preset.
    given.width = 300;
    box = settle_thumbnail_box(given, settings);
    EXPECT_EQ(box->width, 128u);
    given.height = 200;
    box = settle_thumbnail_box(given, settings);
    EXPECT_EQ(box->width, 300u);
    EXPECT_EQ(box->height, 200u);
    given.height = 0;
    // Zero counts as a given side: it is an error, not a return to the 128 preset.
    EXPECT_EQ(settle_thumbnail_box(given, settings).error().message(), "Width and height must be greater than 0");

    settings.thumbnail.focus_on.clear();
    // An empty list becomes an absent focus rather than an empty text.
    EXPECT_EQ(settle_thumbnail_options(unset, settings).focus_on, std::nullopt);
}


// A smart crop with a stand-in detector: the focus narrows the objects, and a missing match
// either falls back to the centre (with a notice) or, when required, fails before writing.
TEST(ThumbnailJob, SmartCropFocusWithStandInDetector) {
    testutil::Scratch scratch;
    const auto input = scratch / "in.png";
    auto png = img::encode_any(testutil::pattern(200, 100, img::PixelLayout::Rgb8), OutputFormat::Png, {80, true});
    ASSERT_TRUE(png.ok());
    testutil::write_bytes(input, *png);

    Detection person;
    person.class_name = "person";
    person.confidence = 0.9f;
    // The box spans x from 0.8 to 1.0 as fractions, so its centre is 0.9. Scaled to cover 64x64,
    // the 200x100 source is 128 wide. A window centred at 115 would start at 83, but the last
    // possible start is 64; the centre crop starts at 32.
    person.bbox = {0.8f, 0.1f, 0.2f, 0.8f};
    // Copying the person gives the dog the same box, so the two differ in class and confidence
    // alone.
    Detection faint = person;
    faint.class_name = "dog";
    faint.confidence = 0.2f;

    // The counter and the list are declared before run because its callbacks hold references to
    // them.
    int detector_calls = 0;
    std::vector<std::string> notices;
    ThumbnailRun run;
    run.notice = [&](const std::string& line) { notices.push_back(line); };
    // The threshold argument is ignored and both detections are returned, so dropping the dog, at
    // 0.2 against a limit of 0.5, is left to the code that receives them.
    run.ai.detect_objects = [&](const img::Image&, float, const CancelToken*) -> Result<std::vector<Detection>> {
        ++detector_calls;
        return std::vector<Detection>{person, faint};
    };

    ThumbnailRequest request;
    request.input = input;
    request.size = 64;
    request.crop = "smart";
    request.format = "png";
    request.detect_objects = true;
    request.confidence = 0.5f;
    const TarnwickSettings settings = default_settings();

    struct Case {
        const char* focus;
        bool require;
        bool ok;
        // One notice is expected when the crop falls back to the centre, none when the focus is
        // met or the run fails.
        size_t notices;
    };
    const Case cases[] = {
        {"person", false, true, 0},
        {"dog", false, true, 1},  // the only dog is below the confidence
        {"dog", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.focus) + (c.require ? " required" : ""));
        notices.clear();
        request.focus_on = c.focus;
        request.require_focus = c.require;
        // The required case gets a name of its own: dog.png exists by then, and the check that
        // nothing was written needs a path no earlier case has used.
        request.output = scratch / (std::string(c.focus) + (c.require ? "_req" : "") + ".png");
        auto made = make_thumbnail_file(request, settings, run);
        ASSERT_EQ(made.ok(), c.ok);
        ASSERT_EQ(notices.size(), c.notices);
        if (c.ok) {
            EXPECT_EQ(made->width, 64u);
            EXPECT_EQ(made->height, 64u);
            EXPECT_TRUE(fs::exists(request.output));
        } else {
            EXPECT_EQ(made.error().message(),
                      "No objects matching [\"dog\"] detected and --require-focus is enabled. Skipping "
                      "thumbnail generation.");
            EXPECT_FALSE(fs::exists(request.output));
        }
    }
    // The detector runs once per case, the refused one included, since its result decides the
    // refusal.
    EXPECT_EQ(detector_calls, 3);

    // The person sits at the right edge: the focused crop differs from the centre crop.
    const auto focused = img::decode_file(scratch / "person.png");
    const auto centred = img::decode_file(scratch / "dog.png");
    ASSERT_TRUE(focused.ok() && centred.ok());
    EXPECT_NE(testutil::pixel(*focused, 10, 10), testutil::pixel(*centred, 10, 10));

    // Without a detector the step fails instead of crashing.
    run.ai.detect_objects = nullptr;
    request.output = scratch / "none.png";
    // The request still asks for a required dog from the last case, yet the error names the absent
    // detector and not a missing match.
    EXPECT_EQ(make_thumbnail_file(request, settings, run).error().message(), "Object detection is not available");
}

}  // namespace
}  // namespace tarnwick
