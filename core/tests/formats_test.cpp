/*
 * Pins down the image format names and the table of what each format can do. Names are parsed and
 * written back to show that the two directions agree, and the move between image format and output
 * format is checked the same way. The capability tests look records up by format, ask for an
 * operation and compare the refusal text, and the last test fixes the JSON form of a record.
 */
#include "tarnwick/image/formats.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tarnwick/record/record.hpp"

using namespace tarnwick;

TEST(Formats, ParseAcceptsAliasesCaseInsensitivelyAndNothingElse) {
    struct Case { const char* text; std::optional<ImageFormat> want; };
    const Case cases[] = {
        {"JPG", ImageFormat::Jpeg}, {"jpeg", ImageFormat::Jpeg}, {"Tif", ImageFormat::Tiff},
        {"TIFF", ImageFormat::Tiff}, {"WebP", ImageFormat::WebP}, {"ico", ImageFormat::Ico},
        {" png", std::nullopt}, {"png ", std::nullopt}, {"jpe", std::nullopt}, {"", std::nullopt},
    };
    // Case is ignored but spaces are not trimmed, and an unlisted alias such as jpe gives an empty
    // result.
    for (const auto& c : cases) EXPECT_EQ(parse_image_format(c.text), c.want) << c.text;
}

TEST(Formats, TextFormsRoundTrip) {
    for (auto f : kAllImageFormats) {
        EXPECT_EQ(parse_image_format(serialized_name(f)), f);
        EXPECT_EQ(parse_image_format(extension_name(f)), f);
        EXPECT_EQ(capability_key(to_output_format(f)), f);
        EXPECT_EQ(output_format_name(to_output_format(f)), value_name(f));
    }
    EXPECT_EQ(extension_name(ImageFormat::Jpeg), "jpg");
    EXPECT_EQ(output_format_extension(OutputFormat::Jpeg), "jpg");
    EXPECT_EQ(output_format_extension(OutputFormat::Tiff), "tiff");
    // Output formats reach beyond the capability table, so this direction returns an optional,
    // empty for Tga.
    EXPECT_EQ(capability_key(OutputFormat::Tga), std::nullopt);
}

TEST(Formats, TableHoldsSevenRecordsKeyedByTheirFormat) {
    const auto& t = format_capability_table();
    ASSERT_EQ(t.size(), 7u);
    for (auto f : kAllImageFormats) {
        const auto* c = find_format_capabilities(f);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->format, f);
        EXPECT_TRUE(c->can_read && c->can_write && c->supports_watermark && c->supports_resize);
        EXPECT_FALSE(c->supports_animation);
        // The range is present exactly when quality is supported, so code that has checked the
        // flag can rely on finding a range.
        EXPECT_EQ(c->quality_range.has_value(), c->supports_quality);
    }
    // Building the table afresh must give the same records as the shared one.
    EXPECT_EQ(build_format_capability_table(), t);
}

TEST(Formats, CapabilityErrorsNameTheFormat) {
    auto check = [](ImageFormat f, FormatOperation op) {
        return capability_error(*find_format_capabilities(f), op);
    };
    EXPECT_EQ(check(ImageFormat::Gif, FormatOperation::Quality),
              "GIF format does not support quality settings. It uses fixed compression.");
    EXPECT_EQ(check(ImageFormat::Png, FormatOperation::Transparency), std::nullopt);
    EXPECT_EQ(check(ImageFormat::Jpeg, FormatOperation::Transparency),
              "JPEG format does not support transparency. Consider using PNG or WebP instead.");
    EXPECT_EQ(check(ImageFormat::Jpeg, FormatOperation::Exif), std::nullopt);
    auto bmp_exif = check(ImageFormat::Bmp, FormatOperation::Exif);
    ASSERT_TRUE(bmp_exif);
    EXPECT_EQ(bmp_exif->rfind("BMP format ", 0), 0u);

    // Which checks can fail at all, over the whole table.
    std::set<std::pair<ImageFormat, FormatOperation>> failing;
    // The whole grid of formats and operations is tried, and set equality catches a refusal too
    // many as well as one too few. For the seven formats that makes 7 for animation, 2 for
    // transparency, 5 for quality and 3 for EXIF, 17 pairs in all.
    for (auto f : kAllImageFormats)
        for (auto op : enum_values<FormatOperation>())
            if (check(f, op)) failing.insert({f, op});
    std::set<std::pair<ImageFormat, FormatOperation>> want;
    for (auto f : kAllImageFormats) want.insert({f, FormatOperation::Animation});
    for (auto f : {ImageFormat::Jpeg, ImageFormat::Bmp}) want.insert({f, FormatOperation::Transparency});
    for (auto f : {ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Bmp, ImageFormat::Gif, ImageFormat::Ico})
        want.insert({f, FormatOperation::Quality});
    for (auto f : {ImageFormat::Bmp, ImageFormat::Gif, ImageFormat::Ico}) want.insert({f, FormatOperation::Exif});
    EXPECT_EQ(failing, want);
    EXPECT_EQ(check(ImageFormat::WebP, FormatOperation::Animation),
              "WebP format does not support animation. Consider using GIF or APNG.");
}

TEST(Formats, JsonFormKeepsFieldOrderAndFloatText) {
    // The comparison is on text, so a reordered field fails even though the JSON would mean the
    // same. The J delimiter is needed because "(lossless only)" is followed by a quote, which
    // would end a plain raw string early.
    EXPECT_EQ(*rec::write_json(*find_format_capabilities(ImageFormat::Png)),
              R"J({"format":"png","can_read":true,"can_write":true,"supports_transparency":true,)J"
              R"J("supports_quality":false,"quality_range":null,"supports_animation":false,)J"
              R"J("supports_exif":true,"supports_lossless":true,"supports_lossy":false,)J"
              R"J("supports_watermark":true,"supports_resize":true,"max_dimensions":null,)J"
              R"J("typical_compression":0.5,"limitations":["No quality setting (lossless only)",)J"
              R"J("Larger file sizes than JPEG/WebP","Animation not supported (APNG future)"]})J");
    auto json_of = [](ImageFormat f) {
        // Parsing and dumping again shows how a number was written: 1.0 would come back as 1 had
        // it been stored as an integer, and a float widened to double would give
        // 0.10000000149011612 in place of 0.1.
        return nlohmann::ordered_json::parse(*rec::write_json(*find_format_capabilities(f)));
    };
    auto ico = json_of(ImageFormat::Ico);
    EXPECT_EQ(ico["max_dimensions"].dump(), "[256,256]");
    EXPECT_EQ(ico["typical_compression"].dump(), "1.0");
    auto webp = json_of(ImageFormat::WebP);
    EXPECT_EQ(webp["typical_compression"].dump(), "0.08");
    EXPECT_EQ(webp["quality_range"].dump(), "[1,100,80]");
    EXPECT_EQ(json_of(ImageFormat::Jpeg)["typical_compression"].dump(), "0.1");
}
