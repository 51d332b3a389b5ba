/*
 * Checks how images with alpha are passed through or flattened for each output format, and how a
 * TransparencyMode reads from and writes to JSON. Most tests build a tiny image, run
 * apply_transparency or flatten_transparency on it, and compare the resulting layout and bytes.
 * The emitted messages are checked too, so an EventCapture has to exist before the call it
 * observes. Expected colours are exact because the blend cuts off fractions rather than rounding
 * them.
 */
#include "tarnwick/convert/transparency.hpp"

#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;
using K = TransparencyMode::Kind;

// px must hold w * h * 4 bytes in R, G, B, A order, since only the pointer and the dimensions are
// handed on.
img::Image rgba8(std::vector<uint8_t> px, uint32_t w, uint32_t h) { return img::from_rgba8(px.data(), w, h); }

TEST(Transparency, OpaqueOrAlphaFreeImagesPassUntouched) {
    const auto opaque = rgba8({1, 2, 3, 255, 4, 5, 6, 255}, 2, 1);
    const auto gray_alpha = pattern(4, 4, PixelLayout::La8, 0.0);  // fully transparent, but gray
    const auto float_alpha = pattern(4, 4, PixelLayout::Rgba32F, 0.0);
    const TransparencyMode modes[] = {TransparencyMode::no_changes(), TransparencyMode::preserve(),
                                      TransparencyMode::flatten_white(), TransparencyMode::flatten_black(),
                                      TransparencyMode::flatten_custom(1, 2, 3), TransparencyMode::auto_mode()};
    // Even the flatten modes must leave these images alone, so a flatten mode does not guarantee
    // Rgb8 output: an opaque Rgba8 image keeps its alpha channel for each writable format.
    for (const auto& m : modes)
        for (auto f : kWritableOutputFormats) {
            EXPECT_EQ(img::layout_of(apply_transparency(opaque, m, f)), PixelLayout::Rgba8);
            EXPECT_EQ(img::to_rgba8(apply_transparency(opaque, m, f)), img::to_rgba8(opaque));
            EXPECT_EQ(img::layout_of(apply_transparency(gray_alpha, m, f)), PixelLayout::La8);
            EXPECT_EQ(img::layout_of(apply_transparency(float_alpha, m, f)), PixelLayout::Rgba32F);
        }
}

TEST(Transparency, ModeDecidesPerFormat) {
    const auto half = rgba8({101, 0, 255, 128}, 1, 1);
    struct Case { TransparencyMode mode; OutputFormat format; bool flattened; bool target_event; };
    std::vector<Case> cases;
    for (auto f : kWritableOutputFormats) {
        // A format added to kWritableOutputFormats joins the loop by itself and is expected to
        // flatten under preserve and auto unless it is also named here.
        const bool keeps = f == OutputFormat::Png || f == OutputFormat::WebP;
        // Preserve and auto flatten for the same formats, but only preserve announces that the
        // format forced it. No-changes keeps the alpha even where the format cannot store it,
        // while an explicit flatten applies to PNG and WebP as well.
        cases.push_back({TransparencyMode::preserve(), f, !keeps, !keeps});
        cases.push_back({TransparencyMode::auto_mode(), f, !keeps, false});
        cases.push_back({TransparencyMode::no_changes(), f, false, false});
        cases.push_back({TransparencyMode::flatten_black(), f, true, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(enum_name(c.mode.kind)) + " " + std::string(output_format_name(c.format)));
        // A fresh capture for each case keeps a message from an earlier case from satisfying this
        // one.
        EventCapture events;
        const auto out = apply_transparency(half, c.mode, c.format);
        EXPECT_EQ(img::layout_of(out), c.flattened ? PixelLayout::Rgb8 : PixelLayout::Rgba8);
        EXPECT_EQ(events.has(fmt::format("Target format {} doesn't support transparency, forcing flatten",
                                         output_format_name(c.format))),
                  c.target_event);
        // Detection is reported in all modes, including no-changes.
        EXPECT_TRUE(events.has("Detected transparency: alpha value 128"));
        if (c.flattened) {
            // Preserve and auto name no colour of their own, so a flatten they cause uses white.
            const bool black = c.mode.kind == K::FlattenBlack;
            EXPECT_TRUE(events.has(fmt::format("Flattening transparency with background {} for format {}",
                                               black ? "Rgba([0, 0, 0, 255])" : "Rgba([255, 255, 255, 255])",
                                               output_format_name(c.format))));
        } else {
            EXPECT_TRUE(events.has("Preserving transparency"));
        }
    }
}

TEST(Transparency, CompositingTruncates) {
    // 101 at alpha 128 over white: 177.698 -> 177. Fully transparent -> the background exactly;
    // fully opaque keeps its colour.
    const auto im = rgba8({101, 101, 101, 128, 9, 9, 9, 0, 10, 20, 30, 255}, 3, 1);
    const auto white = flatten_transparency(im, {255, 255, 255, 255});
    EXPECT_EQ(img::to_rgb8(white), (std::vector<uint8_t>{177, 177, 177, 255, 255, 255, 10, 20, 30}));
    // Over (0, 128, 255) the grey pixel gives 50.698, 114.447 and 177.698, cut to 50, 114 and 177;
    // rounding would give 51 and 178. PNG as the target shows that a custom background applies
    // even where alpha could be kept.
    const auto custom = apply_transparency(im, TransparencyMode::flatten_custom(0, 128, 255), OutputFormat::Png);
    EXPECT_EQ(img::to_rgb8(custom), (std::vector<uint8_t>{50, 114, 177, 0, 128, 255, 10, 20, 30}));
}

TEST(Transparency, SixteenBitUsesHighBytesOnly) {
    // Alpha 0x80FF reads as 128; colour 0x65FF reads as 101.
    const uint16_t px[4] = {0x65FF, 0x65FF, 0x6500, 0x80FF};
    // The colour samples differ only in their low byte, so the three channels must come out equal.
    const auto im = img::from_raw(px, 1, 1, PixelLayout::Rgba16);
    EventCapture events;
    EXPECT_TRUE(has_transparency(im));
    // The message carries the full sample, 0x80FF = 33023, although the blend works with 128.
    EXPECT_TRUE(events.has("Detected transparency: 16-bit alpha value 33023"));
    const auto out = flatten_transparency(im, {255, 255, 255, 255});
    EXPECT_EQ(img::layout_of(out), PixelLayout::Rgb8);
    // Same result as the 8-bit case of 101 at alpha 128 over white.
    EXPECT_EQ(img::to_rgb8(out), (std::vector<uint8_t>{177, 177, 177}));
    EXPECT_TRUE(events.has("Flattened RGBA16 to RGB8: 1x1"));
}

TEST(Transparency, FirstNonOpaquePixelInStorageOrderIsReported) {
    const auto im = rgba8({0, 0, 0, 255, 0, 0, 0, 200, 0, 0, 0, 7, 0, 0, 0, 255}, 2, 2);
    EventCapture events;
    EXPECT_TRUE(has_transparency(im));
    // The second pixel (200) is named although the third (7) is more transparent. Comparing the
    // whole list also proves that one call emits a single message.
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Detected transparency: alpha value 200"});
}

TEST(Transparency, JsonForms) {
    EXPECT_EQ(*rec::write_json(TransparencyMode::flatten_white()), "\"flatten-white\"");
    EXPECT_EQ(*rec::write_json(TransparencyMode::flatten_custom(10, 20, 30)), R"({"flatten-custom":{"r":10,"g":20,"b":30}})");
    struct Case { const char* json; std::optional<TransparencyMode> want; };
    // A kind without data may be a bare string or a one-key object holding null. The custom colour
    // may be an array in r, g, b order or an object with keys in any order, where unknown keys are
    // ignored. Names are case-sensitive, and each colour part must be present and fit in 0-255.
    const Case cases[] = {
        {R"("preserve")", TransparencyMode::preserve()},
        {R"({"preserve": null})", TransparencyMode::preserve()},
        {R"({"flatten-custom": [10, 20, 30]})", TransparencyMode::flatten_custom(10, 20, 30)},
        {R"({"flatten-custom": {"b": 30, "g": 20, "r": 10, "x": 1}})", TransparencyMode::flatten_custom(10, 20, 30)},
        {R"("Preserve")", std::nullopt},
        {R"("flatten-custom")", std::nullopt},
        {R"({"flatten-custom": [10, 20]})", std::nullopt},
        {R"({"flatten-custom": {"r": 10, "g": 20}})", std::nullopt},
        {R"({"flatten-custom": [10, 20, 256]})", std::nullopt},
        {R"({"auto": 1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(c.json), rec::TreeOrigin::File);
        EXPECT_EQ(r.ok(), c.want.has_value()) << c.json;
        if (r.ok() && c.want) {
            EXPECT_EQ(*r, *c.want) << c.json;
        }
    }
    auto bad = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(R"({"flatten-custom": [1]})"), rec::TreeOrigin::File);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("struct variant TransparencyMode::FlattenCustom with 3 elements"), std::string::npos);
    auto unknown = rec::read_json_tree<TransparencyMode>(nlohmann::json::parse(R"("Preserve")"), rec::TreeOrigin::File);
    ASSERT_FALSE(unknown.ok());
    // The input was a misspelt "Preserve", so finding another kind's name in the error shows that
    // it lists accepted names.
    EXPECT_NE(unknown.error().message().find("`flatten-custom`"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
