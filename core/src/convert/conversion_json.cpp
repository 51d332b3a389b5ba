// Reader and writer descriptions of the conversion records carried inside other records.

#include "tarnwick/convert/conversion_json.hpp"

#include <cstdint>
#include <optional>

namespace tarnwick {

namespace {

// Holds just the payload of the custom flatten mode, so that the record carries three colour
// values and not the mode's kind.
struct FlattenColor {
    std::uint8_t r = 0, g = 0, b = 0;
};

void tarnwick_describe(rec::Fields<FlattenColor>& f) {
    f.name("FlattenCustom");
    f.required("r", &FlattenColor::r);
    f.required("g", &FlattenColor::g);
    f.required("b", &FlattenColor::b);
}

}  // namespace

// The unit modes are plain names; only the custom flatten carries data. Its first function builds
// the mode from a read colour, the second takes the colour out again for writing: red is
// "flatten-custom" with r 255, g 0, b 0.
void tarnwick_describe(rec::Variants<TransparencyMode>& v) {
    v.name("TransparencyMode")
        .unit("no-changes", TransparencyMode::no_changes())
        .unit("preserve", TransparencyMode::preserve())
        .unit("flatten-white", TransparencyMode::flatten_white())
        .unit("flatten-black", TransparencyMode::flatten_black())
        .data<FlattenColor>(
            "flatten-custom", "FlattenCustom",
            [](FlattenColor c) { return TransparencyMode::flatten_custom(c.r, c.g, c.b); },
            [](const TransparencyMode& m) -> std::optional<FlattenColor> {
                // The colour is offered only for the custom kind; for any other mode the empty
                // result says that this variant does not apply.
                if (m.kind != TransparencyMode::Kind::FlattenCustom) return std::nullopt;
                return FlattenColor{m.r, m.g, m.b};
            })
        .unit("auto", TransparencyMode::auto_mode());
}

// These strings are the recorded form of each anchor, so changing one changes what is both written
// and accepted.
void tarnwick_describe(rec::Variants<WatermarkAnchor>& v) {
    v.name("WatermarkAnchor")
        .unit("center", WatermarkAnchor::Center)
        .unit("top-left", WatermarkAnchor::TopLeft)
        .unit("top-right", WatermarkAnchor::TopRight)
        .unit("bottom-left", WatermarkAnchor::BottomLeft)
        .unit("bottom-right", WatermarkAnchor::BottomRight);
}

// The scale is the only field that a record may leave out.
void tarnwick_describe(rec::Fields<WatermarkConfig>& f) {
    f.name("WatermarkConfig");
    f.required("image_path", &WatermarkConfig::image_path);
    f.required("position", &WatermarkConfig::position);
    f.required("opacity", &WatermarkConfig::opacity);
    f.optional("scale_percent", &WatermarkConfig::scale_percent);
}

}  // namespace tarnwick
