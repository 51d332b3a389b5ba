#pragma once
// What happens to an alpha channel for each output format: keep it, or composite the image
// onto an opaque background colour.

#include <array>
#include <cstdint>
#include <string>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

struct TransparencyMode {
    enum class Kind { NoChanges, Preserve, FlattenWhite, FlattenBlack, FlattenCustom, Auto };
    Kind kind = Kind::NoChanges;
    uint8_t r = 0, g = 0, b = 0;  // FlattenCustom only

    static TransparencyMode no_changes() { return {Kind::NoChanges}; }
    static TransparencyMode preserve() { return {Kind::Preserve}; }
    static TransparencyMode flatten_white() { return {Kind::FlattenWhite}; }
    static TransparencyMode flatten_black() { return {Kind::FlattenBlack}; }
    static TransparencyMode flatten_custom(uint8_t r, uint8_t g, uint8_t b) {
        return {Kind::FlattenCustom, r, g, b};
    }
    static TransparencyMode auto_mode() { return {Kind::Auto}; }

    bool operator==(const TransparencyMode& o) const {
        return kind == o.kind && (kind != Kind::FlattenCustom || (r == o.r && g == o.g && b == o.b));
    }
};
inline constexpr auto kTransparencyKindTable = make_enum_table<TransparencyMode::Kind>(
    "TransparencyMode", {{TransparencyMode::Kind::NoChanges, "no-changes"},
                         {TransparencyMode::Kind::Preserve, "preserve"},
                         {TransparencyMode::Kind::FlattenWhite, "flatten-white"},
                         {TransparencyMode::Kind::FlattenBlack, "flatten-black"},
                         {TransparencyMode::Kind::FlattenCustom, "flatten-custom"},
                         {TransparencyMode::Kind::Auto, "auto"}});
constexpr const auto& tarnwick_enum(TransparencyMode::Kind) { return kTransparencyKindTable; }
// Record form: the kind's name, and {"flatten-custom": {"r": .., "g": .., "b": ..}} (files may
// give the colour as [r, g, b]; a name may also stand as {"preserve": null}).
void tarnwick_describe(rec::Variants<TransparencyMode>& v);

// RGBA background, alpha always 255; printed as Rgba([r, g, b, 255]).
using BackgroundColor = std::array<uint8_t, 4>;
std::string format_color(const BackgroundColor& c);

// True when an 8-bit or 16-bit RGBA image has a pixel that is not fully opaque.
bool has_transparency(const img::Image& image);
// Composites an 8/16-bit RGBA image onto the colour (truncating) -> 8-bit RGB; any other
// layout is returned unchanged.
img::Image flatten_transparency(img::Image image, const BackgroundColor& background);
// The per-format decision of the mode; never fails.
img::Image apply_transparency(img::Image image, const TransparencyMode& mode, OutputFormat format);

}  // namespace tarnwick
