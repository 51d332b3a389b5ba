#pragma once
// Thumbnails of one decoded image: five crop modes, and a crop centred on a detected
// object. Works on images in memory only; loading and saving belong to the callers.
// Diagnostic events go to the target "tarnwick_core::thumbnail".

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/detection.hpp"

namespace tarnwick {

enum class CropMode : std::uint8_t { Scale = 0, Center = 1, Smart = 2, Face = 3, Fill = 4 };
inline constexpr auto kCropModeTable = make_enum_table<CropMode>(
    "CropMode", {{CropMode::Scale, "Scale"},
                 {CropMode::Center, "Center"},
                 {CropMode::Smart, "Smart"},
                 {CropMode::Face, "Face"},
                 {CropMode::Fill, "Fill"}});
constexpr const auto& tarnwick_enum(CropMode) { return kCropModeTable; }

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb8&) const = default;
};

struct ThumbnailParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    CropMode crop_mode = CropMode::Scale;
    std::optional<Rgb8> fill_color;  // Fill only; opaque white when absent
};

inline constexpr std::uint32_t kMaxThumbnailSide = 8192;

// Geometry, all in 32-bit float as the renderer computes it, exposed for callers and tests.
struct FitGeometry {
    std::uint32_t width = 0, height = 0;  // fitted size, at least 1 each
    float scale = 0;
};
struct CoverGeometry {
    std::uint32_t cover_width = 0, cover_height = 0;  // resized size, at least 1 each
    std::uint32_t x = 0, y = 0;                       // crop origin in the resized image
    std::uint32_t crop_width = 0, crop_height = 0;    // the box clipped to the resized image
};
// A box given as fractions of the image size (the form detections use).
struct FractionBox {
    float x = 0, y = 0, width = 0, height = 0;
};

FitGeometry thumbnail_fit_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                   std::uint32_t box_h);
CoverGeometry thumbnail_cover_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                       std::uint32_t box_h);
// Cover the box, then place it centred on the object, pushed back inside the image.
CoverGeometry thumbnail_focus_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                       std::uint32_t box_h, const FractionBox& object);

// Checks the box: "Invalid thumbnail configuration" over the reason.
Status validate_thumbnail_params(const ThumbnailParams& params);

// Fits the image inside the box, keeping its aspect ratio (Lanczos-3).
vips::VImage thumbnail_fit(const vips::VImage& source, const ThumbnailParams& params);
// Scales the image to cover the box and cuts the box from the centre.
vips::VImage thumbnail_center_crop(const vips::VImage& source, const ThumbnailParams& params);
// Scales the image to cover the box and cuts the box around `object`. No validation.
vips::VImage thumbnail_focus_crop(const vips::VImage& source, const ThumbnailParams& params,
                                  const FractionBox& object);

// The thumbnail in the requested mode. Smart and Face fall back to the centre crop here.
Result<vips::VImage> render_thumbnail(const vips::VImage& source, const ThumbnailParams& params);

// In Smart mode with detections: the crop centred on the most confident detection (the
// later one among equals). Otherwise exactly render_thumbnail. The box is checked as there.
Result<vips::VImage> render_smart_thumbnail(const vips::VImage& source, const ThumbnailParams& params,
                                            const std::vector<Detection>& detections);

}  // namespace tarnwick
