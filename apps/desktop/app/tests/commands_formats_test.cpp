/*
 * Checks how format names become OutputFormat values, which names are listed for input and output,
 * the JSON that describes one format, and the answers about single operations. The tests pass in
 * only names and share no state, so they can run in any order. Names are matched without regard to
 * case but are not trimmed, and error messages repeat the caller's spelling. The expected texts
 * are mostly compared in full, so a change of wording, key order or number formatting shows up
 * here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/commands_formats.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

TEST(OutputFormatNames, ListsKeepOrderAndDuplicatesAndStopAtFirstUnknown) {
    struct Case {
        std::vector<std::string> names;
        std::vector<OutputFormat> formats;
        // Empty means that parsing must succeed and give formats; otherwise this is the exact
        // message, and formats is not looked at.
        std::string error;
    };
    // In the row with heic and avif both are unknown, but only heic is reported because parsing
    // ends at the first failure. Aliases such as tif and TIFF map to the same value and are not
    // merged.
    const Case cases[] = {
        {{"WEBP", "Png"}, {OutputFormat::WebP, OutputFormat::Png}, ""},
        {{"JPG", "Jpeg", "tif", "TIFF"}, {OutputFormat::Jpeg, OutputFormat::Jpeg, OutputFormat::Tiff, OutputFormat::Tiff}, ""},
        {{"png", "png"}, {OutputFormat::Png, OutputFormat::Png}, ""},
        {{"gif", "bmp", "ico"}, {OutputFormat::Gif, OutputFormat::Bmp, OutputFormat::Ico}, ""},
        {{}, {}, ""},
        {{"webp", "heic", "avif"}, {}, "Unsupported format: heic"},
        {{"png "}, {}, "Unsupported format: png "},
        {{"HEIC"}, {}, "Unsupported format: HEIC"},
    };
    for (const auto& c : cases) {
        auto r = parse_target_formats(c.names);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, c.formats);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(FormatLists, InputEndsWithAliasesOutputLeavesOutIco) {
    auto in = supported_input_formats();
    // Seven format names come first, then the two aliases. Only the aliases have a fixed place, so
    // the first seven are compared without regard to order.
    ASSERT_EQ(in.size(), 9u);
    EXPECT_EQ(in[7], "tif");
    EXPECT_EQ(in[8], "jpeg");
    EXPECT_THAT(std::vector<std::string>(in.begin(), in.begin() + 7),
                UnorderedElementsAre("jpg", "png", "webp", "tiff", "bmp", "gif", "ico"));
    // ico is missing from this list although its name parses as a target and its capabilities say
    // it can be written.
    EXPECT_THAT(supported_output_formats(), UnorderedElementsAre("jpg", "png", "webp", "tiff", "bmp", "gif"));
}

TEST(FormatCapabilities, JsonHasSortedKeysAndWidenedCompression) {
    auto ico = get_format_capabilities("ico");
    ASSERT_TRUE(ico.ok()) << ico.error().message();
    // The whole text is compared, which fixes key order, the lack of spaces, the null range and
    // the form 1.0. The literal needs its j delimiter because the text contains a closing bracket
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(*ico,
              R"j({"can_read":true,"can_write":true,"format":"ico","limitations":["Small dimensions only (max 256x256)",)j"
              R"j("Windows icon format only","Best for favicons and desktop icons"],"max_dimensions":[256,256],)j"
              R"j("quality_range":null,"supports_animation":false,"supports_exif":false,"supports_lossless":true,)j"
              R"j("supports_lossy":false,"supports_quality":false,"supports_resize":true,"supports_transparency":true,)j"
              R"j("supports_watermark":true,"typical_compression":1.0})j");

    auto webp = nlohmann::json::parse(*get_format_capabilities("WebP"));
    EXPECT_EQ(webp["quality_range"], nlohmann::json({1, 100, 80}));
    EXPECT_EQ(webp["max_dimensions"], nlohmann::json({16383, 16383}));
    // The ratio is held as a float and widened to double before printing: 0.08 becomes
    // 0.07999999821186066, and 0.1 becomes 0.10000000149011612. The raw text is searched because
    // parsing would hide how the digits were written.
    EXPECT_NE(get_format_capabilities("webp")->find("\"typical_compression\":0.07999999821186066"), std::string::npos);
    EXPECT_NE(get_format_capabilities("JPG")->find("\"typical_compression\":0.10000000149011612"), std::string::npos);

    for (const char* bad : {" jpg", "jfif", ""}) {
        auto r = get_format_capabilities(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("Unknown format: ") + bad);
    }
}

TEST(FormatOperations, CheckAndWarningTables) {
    struct Case {
        const char* format;
        const char* operation;
        bool can;
    };
    // An operation may be given by a short or a longer name, such as quality and set_quality, and
    // its case is ignored. A known operation that the format lacks is a successful answer of
    // false, not an error.
    const Case checks[] = {
        {"jpeg", "quality", true},        {"png", "QUALITY", false},       {"png", "set_quality", false},
        {"webp", "transparency", true},   {"gif", "animation", false},     {"bmp", "exif", false},
        {"JPG", "preserve_exif", true},   {"tif", "apply_watermark", true}, {"ico", "read", true},
        {"png", "write", true},           {"jpg", "set_transparency", false}, {"png", "resize", true},
    };
    for (const auto& c : checks) {
        auto r = check_format_operation(c.format, c.operation);
        ASSERT_TRUE(r.ok()) << c.format << " " << c.operation;
        EXPECT_EQ(*r, c.can) << c.format << " " << c.operation;
    }
    EXPECT_EQ(check_format_operation("png", "crop").error().message(), "Unknown operation: crop");
    // Both names are unknown here, and the message shows that the format is checked first.
    EXPECT_EQ(check_format_operation("heic", "crop").error().message(), "Unknown format: heic");

    EXPECT_EQ(*get_format_warning("jpg", "transparency"),
              "JPEG format does not support transparency. Consider using PNG or WebP instead.");
    EXPECT_EQ(*get_format_warning("png", "quality"),
              "PNG format does not support quality settings. It uses fixed compression.");
    EXPECT_EQ(*get_format_warning("gif", "Animation"),
              "GIF format does not support animation. Consider using GIF or APNG.");
    EXPECT_THAT(get_format_warning("bmp", "exif")->value_or(""), ::testing::StartsWith("BMP "));
    // A missing warning does not mean support: set_quality is false for png in the table above,
    // and crop is an error there, yet both simply give no warning here.
    for (const char* op : {"watermark", "read", "set_quality", "crop"})
        EXPECT_EQ(*get_format_warning("png", op), std::nullopt) << op;
    EXPECT_EQ(get_format_warning("jfif", "quality").error().message(), "Unknown format: jfif");
}

}  // namespace
