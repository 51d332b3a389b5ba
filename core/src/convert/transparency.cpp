/*
 * Decides whether an image keeps its alpha channel for a target format, and blends it onto a plain
 * background when it does not. apply_transparency first asks has_transparency, so opaque images
 * pass through untouched, then picks a background from the mode and hands the image to
 * flatten_transparency, which yields 8-bit RGB. The describe functions map TransparencyMode to
 * records, where only the custom colour carries data.
 */
#include "tarnwick/convert/transparency.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
using img::Image;
using img::PixelLayout;

namespace {
constexpr const char* kTarget = "tarnwick_core::transparency";
}

namespace {
// Holds just the colour part of a TransparencyMode, so that the record for FlattenCustom can list
// three channels without the kind.
struct FlattenColor {
    std::uint8_t r = 0, g = 0, b = 0;
};
void tarnwick_describe(rec::Fields<FlattenColor>& f) {
    f.name("FlattenCustom").required("r", &FlattenColor::r).required("g", &FlattenColor::g).required("b", &FlattenColor::b);
}
}  // namespace

void tarnwick_describe(rec::Variants<TransparencyMode>& v) {
    using K = TransparencyMode::Kind;
    v.name(enum_table<K>().type_name);
    // The variants come from the enum table, so a new kind without data needs no change here; one
    // with data needs its own branch.
    for (const auto& e : enum_table<K>().entries) {
        if (e.value != K::FlattenCustom) {
            v.unit(e.name, TransparencyMode{e.value});
            continue;
        }
        v.data<FlattenColor>(
            e.name, "FlattenCustom", [](FlattenColor c) { return TransparencyMode::flatten_custom(c.r, c.g, c.b); },
            [](const TransparencyMode& m) -> std::optional<FlattenColor> {
                // The colour is offered only for the matching kind, as r, g and b carry no meaning
                // for the others.
                if (m.kind != K::FlattenCustom) return std::nullopt;
                return FlattenColor{m.r, m.g, m.b};
            });
    }
}

std::string format_color(const BackgroundColor& c) {
    return fmt::format("Rgba([{}, {}, {}, {}])", c[0], c[1], c[2], c[3]);
}

// True when at least one pixel is not fully opaque; an alpha of 254 is enough. Layouts other than
// Rgba8 and Rgba16 count as having no transparency.
bool has_transparency(const Image& image) {
    const PixelLayout l = img::layout_of(image);
    if (l != PixelLayout::Rgba8 && l != PixelLayout::Rgba16) return false;
    // A cheap whole-image minimum first; only a non-opaque image is searched for the first
    // such pixel in storage order.
    const Image alpha = image.extract_band(3);
    const double limit = l == PixelLayout::Rgba8 ? 255.0 : 65535.0;
    // The minimum reaches the limit only if each alpha sample is at full opacity.
    if (alpha.min() >= limit) return false;
    const std::vector<uint8_t> raw = img::raw_bytes(alpha);
    if (l == PixelLayout::Rgba8) {
        for (uint8_t a : raw)
            if (a != 255) {
                TWK_EVENT(Debug, kTarget, "Detected transparency: alpha value {}", a);
                return true;
            }
    } else {
        const size_t n = raw.size() / 2;
        for (size_t i = 0; i < n; ++i) {
            uint16_t a;
            // The samples sit in a byte buffer, and copying two bytes avoids reading it through a
            // 16-bit pointer, which the language does not allow.
            std::memcpy(&a, raw.data() + 2 * i, 2);
            if (a != 65535) {
                TWK_EVENT(Debug, kTarget, "Detected transparency: 16-bit alpha value {}", a);
                return true;
            }
        }
    }
    // Reached only if the search finds nothing although the minimum was below the limit.
    return false;
}

// The background's fourth value plays no part in the blend, and the result has no alpha channel.
// Layouts other than the two RGBA ones come back unchanged.
Image flatten_transparency(Image image, const BackgroundColor& bg) {
    TWK_EVENT(Debug, kTarget, "Flattening transparency with background: {}", format_color(bg));
    const PixelLayout l = img::layout_of(image);
    if (l != PixelLayout::Rgba8 && l != PixelLayout::Rgba16) {
        TWK_EVENT(Debug, kTarget, "Image is already RGB format, no flattening needed");
        return image;
    }
    const uint32_t w = img::width_of(image), h = img::height_of(image);
    const std::vector<uint8_t> src = img::raw_bytes(image);
    // Widening before multiplying keeps a large image from overflowing 32 bits: 40000 x 40000 x 3
    // is 4.8 billion bytes.
    std::vector<uint8_t> out(size_t(w) * h * 3);
    const size_t n = size_t(w) * h;
    const float bgf[3] = {float(bg[0]), float(bg[1]), float(bg[2])};
    auto blend = [&](size_t i, const uint8_t px[4]) {
        const float a = float(px[3]) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            // For a channel of 50 with alpha 100 over white, the sum is 155 + 19.6 = 174.6, stored
            // as 174.
            float v = bgf[c] * (1.0f - a) + float(px[c]) * a;
            // Converting a float outside the byte range is undefined, so rounding errors are
            // clamped away first.
            v = std::clamp(v, 0.0f, 255.0f);
            out[3 * i + c] = static_cast<uint8_t>(v);  // truncation, as the mode promises
        }
    };
    if (l == PixelLayout::Rgba8) {
        for (size_t i = 0; i < n; ++i) blend(i, &src[4 * i]);
        TWK_EVENT(Info, kTarget, "Flattened RGBA8 to RGB8: {}x{}", w, h);
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint16_t s[4];
            std::memcpy(s, src.data() + 8 * i, 8);
            // Only the high byte of each sample is used. An alpha of 65534 therefore becomes 255
            // and blends as opaque, although has_transparency counts that pixel as transparent.
            const uint8_t px[4] = {uint8_t(s[0] >> 8), uint8_t(s[1] >> 8), uint8_t(s[2] >> 8), uint8_t(s[3] >> 8)};
            blend(i, px);
        }
        TWK_EVENT(Info, kTarget, "Flattened RGBA16 to RGB8: {}x{}", w, h);
    }
    return img::from_rgb8(out.data(), w, h);
}

// An image without transparent pixels returns in its own layout whatever the mode, so the flatten
// modes do not promise RGB output.
Image apply_transparency(Image image, const TransparencyMode& mode, OutputFormat format) {
    if (!has_transparency(image)) {
        TWK_EVENT(Debug, kTarget, "No transparency detected, returning original image");
        return image;
    }
    using K = TransparencyMode::Kind;
    const bool keeps_alpha = format == OutputFormat::Png || format == OutputFormat::WebP;
    // White serves FlattenWhite and also Preserve and Auto when the format cannot keep alpha.
    BackgroundColor bg{255, 255, 255, 255};
    switch (mode.kind) {
        // The format is not consulted here, so the alpha stays even when the target is neither PNG
        // nor WebP.
        case K::NoChanges:
            TWK_EVENT(Debug, kTarget, "Preserving transparency");
            return image;
        case K::Preserve:
        // Preserve and Auto give the same image; Preserve merely reports that it had to flatten.
        case K::Auto:
            if (keeps_alpha) {
                TWK_EVENT(Debug, kTarget, "Preserving transparency");
                return image;
            }
            if (mode.kind == K::Preserve)
                TWK_EVENT(Info, kTarget, "Target format {} doesn't support transparency, forcing flatten",
                          output_format_name(format));
            break;
        // The explicit flatten modes apply to PNG and WebP as well, without looking at
        // keeps_alpha.
        case K::FlattenWhite: break;
        case K::FlattenBlack: bg = {0, 0, 0, 255}; break;
        case K::FlattenCustom: bg = {mode.r, mode.g, mode.b, 255}; break;
    }
    TWK_EVENT(Info, kTarget, "Flattening transparency with background {} for format {}", format_color(bg),
              output_format_name(format));
    return flatten_transparency(std::move(image), bg);
}

}  // namespace tarnwick
