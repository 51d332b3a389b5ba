/*
 * Pins the JSON forms of TransparencyMode and WatermarkConfig, down to the exact error texts. Two
 * readers are exercised: read_json takes text, while read_json_tree takes a value nlohmann has
 * already parsed, and the two do not accept the same input. Error messages are compared as whole
 * strings, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/record/record.hpp"

using namespace tarnwick;

TEST(ConversionJson, TransparencyModesRoundTrip) {
    struct Case {
        TransparencyMode mode;
        const char* json;
    } cases[] = {
        {TransparencyMode::no_changes(), R"("no-changes")"},
        {TransparencyMode::preserve(), R"("preserve")"},
        {TransparencyMode::flatten_white(), R"("flatten-white")"},
        {TransparencyMode::flatten_black(), R"("flatten-black")"},
        {TransparencyMode::flatten_custom(255, 128, 0), R"({"flatten-custom":{"r":255,"g":128,"b":0}})"},
        {TransparencyMode::auto_mode(), R"("auto")"},
    };
    for (const auto& c : cases) {
        auto text = rec::write_json(c.mode);
        // ASSERT, not EXPECT, because the next line dereferences the result; a failure here ends
        // the test, so later cases do not run.
        ASSERT_TRUE(text.ok());
        // Compared byte for byte: the key order r, g, b and the absence of spaces are part of the
        // format.
        EXPECT_EQ(*text, c.json);
        auto from_text = rec::read_json<TransparencyMode>(c.json);
        ASSERT_TRUE(from_text.ok()) << c.json << ": " << from_text.error().message();
        EXPECT_EQ(*from_text, c.mode);
        auto from_tree = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(c.json));
        ASSERT_TRUE(from_tree.ok()) << c.json;
        EXPECT_EQ(*from_tree, c.mode);
    }
}

TEST(ConversionJson, ChannelAndFileDifferOnlyWhereTheyShould) {
    // A colour body given as an array: files take it, the channel expects an object.
    const char* array_body = R"({"flatten-custom":[10,20,30]})";
    auto file = rec::read_json<TransparencyMode>(array_body);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, TransparencyMode::flatten_custom(10, 20, 30));
    auto channel = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(array_body));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().message(), "invalid type: sequence, expected struct variant");

    // An unknown key, here "a", is ignored rather than rejected.
    auto extra_key = rec::read_json_tree<TransparencyMode>(
        nlohmann::json::parse(R"({"flatten-custom":{"r":10,"g":20,"b":30,"a":1}})"));
    ASSERT_TRUE(extra_key.ok());
    EXPECT_EQ(*extra_key, TransparencyMode::flatten_custom(10, 20, 30));
    // 300 must be refused, not wrapped to 44 (300 - 256).
    auto r300 = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(R"({"flatten-custom":{"r":300,"g":0,"b":0}})"));
    ASSERT_FALSE(r300.ok());
    EXPECT_EQ(r300.error().message(), "invalid value: integer `300`, expected u8");
}

TEST(ConversionJson, WatermarkConfig) {
    auto w = rec::read_json_tree<WatermarkConfig>(
        nlohmann::json::parse(R"({"image_path":"m.png","position":"bottom-left","opacity":255})"));
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, (WatermarkConfig{"m.png", WatermarkAnchor::BottomLeft, 255, std::nullopt}));
    // The input left scale_percent out, which read as nullopt; writing spells it as null, so the
    // output differs from the input text.
    EXPECT_EQ(*rec::write_json(*w), R"({"image_path":"m.png","position":"bottom-left","opacity":255,"scale_percent":null})");

    // As an array, three elements fail even though the missing fourth is the optional
    // scale_percent.
    auto three = rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"(["m.png","center",1])"));
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error().message(), "invalid length 3, expected struct WatermarkConfig with 4 elements");
    // 256 is the first value past the range; 255 was accepted above.
    auto wide = rec::read_json_tree<WatermarkConfig>(nlohmann::json::parse(R"({"image_path":"m","position":"center","opacity":256})"));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().message(), "invalid value: integer `256`, expected u8");
}
