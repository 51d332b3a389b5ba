#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai.hpp"
#include "commands/thumbnail.hpp"

namespace tarnwick::cli {
namespace {

TEST(ThumbnailServices, ParseFillColor) {
    struct Case {
        const char* text;
        std::optional<Rgb8> colour;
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
            EXPECT_EQ(r.error().chain(), c.error_chain);
        }
    }
}

TEST(ThumbnailServices, ParseCropMode) {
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

Detection det(const std::string& name, float confidence) {
    Detection d;
    d.class_name = name;
    d.confidence = confidence;
    return d;
}

TEST(ThumbnailServices, FocusClasses) {
    EXPECT_EQ(parse_focus_classes(" Person , CAR"), (std::vector<std::string>{"person", "car"}));
    EXPECT_EQ(parse_focus_classes("person,"), (std::vector<std::string>{"person", ""}));
    EXPECT_EQ(parse_focus_classes("\xc2\xa0" "Dog\t"), (std::vector<std::string>{"dog"}));

    const auto names = parse_focus_classes(" Person , CAR");
    auto kept = retain_focus_matches({det("person", 0.9f), det("dog", 0.8f), det("car", 0.7f)}, names);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].class_name, "person");
    EXPECT_EQ(kept[1].class_name, "car");

    // A substring matches; an empty name matches every class.
    EXPECT_TRUE(class_matches_focus("sports car", {"car"}));
    EXPECT_FALSE(class_matches_focus("dog", {"person"}));
    EXPECT_TRUE(class_matches_focus("dog", parse_focus_classes("person,")));
}

TEST(ThumbnailServices, SerializeDetections) {
    EXPECT_EQ(serialize_detections({}), "[]");
    Detection d;
    d.class_id = 16;
    d.class_name = "dog";
    d.confidence = 0.5f;
    d.bbox = {0.5f, 0.1f, 0.25f, 1.0f};
    EXPECT_EQ(serialize_detections({d}),
              "[\n"
              "  {\n"
              "    \"class_id\": 16,\n"
              "    \"class_name\": \"dog\",\n"
              "    \"confidence\": 0.5,\n"
              "    \"bbox\": {\n"
              "      \"x\": 0.5,\n"
              "      \"y\": 0.1,\n"
              "      \"width\": 0.25,\n"
              "      \"height\": 1.0\n"
              "    }\n"
              "  }\n"
              "]");
    Detection odd;
    odd.class_name = "a \"b\"";
    odd.confidence = std::numeric_limits<float>::quiet_NaN();
    const std::string two = serialize_detections({d, odd});
    EXPECT_NE(two.find("  },\n  {\n"), std::string::npos);
    EXPECT_NE(two.find("\"class_name\": \"a \\\"b\\\"\""), std::string::npos);
    EXPECT_NE(two.find("\"confidence\": null"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
