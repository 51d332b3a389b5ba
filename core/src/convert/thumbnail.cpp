/*
 * Turns an image into a thumbnail for a requested box: fitted whole inside it, scaled to cover it
 * and cropped, or fitted and padded with a colour. Plain size arithmetic comes first and yields a
 * FitGeometry or CoverGeometry; libvips then resamples to exactly that size, and the cut or
 * padding follows in resized coordinates. render_thumbnail picks the path by crop mode, while
 * render_smart_thumbnail centres the crop on one detection and otherwise hands over to
 * render_thumbnail. These two check the parameters and turn vips::VError into an Error; the
 * thumbnail_ functions they call do neither, so a direct caller must do both. Nothing is kept
 * between calls.
 */
#include "tarnwick/convert/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnwick/image/geometry.hpp"
#include "tarnwick/logging/log.hpp"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick_core::thumbnail";

// Truncation toward zero that saturates: NaN and negatives give 0, overflow the maximum.
std::uint32_t to_u32(float v) {
    // Written as a negation because every comparison with NaN is false: testing `v <= 0` would let
    // NaN through to the cast, where it is undefined.
    if (!(v > 0.0f)) return 0;
    // As a float this constant rounds up to 2^32, so the test must include equality. The next
    // float below it, 4294967040, fits the cast.
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Keeps the short side of a very thin image alive: 10000x10 fitted into 100x100 scales by 0.01,
// and a height of 0.1 truncates to 0.
std::uint32_t at_least_one(std::uint32_t v) { return v == 0 ? 1 : v; }

// Expects offsets measured in the resized image. When the crop is the whole image it is returned
// as it is, without adding an extract to the pipeline.
vips::VImage crop_to(const vips::VImage& resized, const CoverGeometry& g) {
    if (g.x == 0 && g.y == 0 && g.crop_width == g.cover_width && g.crop_height == g.cover_height)
        return resized;
    return resized.extract_area(static_cast<int>(g.x), static_cast<int>(g.y),
                                static_cast<int>(g.crop_width), static_cast<int>(g.crop_height));
}

// 8-bit RGBA whatever the source layout (grey, 16-bit, float, with or without alpha). The
// modes resample before this, with img::resample_exact: the source keeps its own
// interpretation (CMYK, 16-bit, multiband) until colourspace() here reads it.
vips::VImage to_rgba8(vips::VImage img) {
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) {
        try {
            img = img.colourspace(VIPS_INTERPRETATION_sRGB);
        } catch (const vips::VError&) {
            // Unknown colour space: fall through and take the bands as they are.
        }
    }
    // The cast clips to 0..255 and does not rescale. It matters for pixels that colourspace() did
    // not convert, such as a float image already tagged sRGB.
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    // Grey is repeated into three bands, and a second band is kept as alpha. This has to come
    // before the three-band test below, which then gives plain grey its opaque alpha as well.
    if (img.bands() == 1) img = img.bandjoin({img, img});
    else if (img.bands() == 2) img = img[0].bandjoin({img[0], img[0], img[1]});
    if (img.bands() == 3) img = img.bandjoin_const({255});
    if (img.bands() > 4) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
    // Changes only the tag, not the pixels, so that bands taken as they were also count as sRGB
    // from here on.
    return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Needs the cover size and offsets already set. The inner min stops the unsigned subtraction from
// wrapping when an offset lies past the edge. If truncation left the cover at 199 for a box of
// 200, the crop is 199 wide, so a result can be slightly smaller than the box.
CoverGeometry clip_crop(CoverGeometry g, std::uint32_t box_w, std::uint32_t box_h) {
    g.crop_width = std::min(box_w, g.cover_width - std::min(g.x, g.cover_width));
    g.crop_height = std::min(box_h, g.cover_height - std::min(g.y, g.cover_height));
    g.crop_width = at_least_one(g.crop_width);
    g.crop_height = at_least_one(g.crop_height);
    return g;
}

// The larger ratio makes both sides reach the box: 4000x3000 into 200x200 gives 0.05 and 0.0667,
// and 0.0667 leads to a cover of 266x200.
float cover_scale(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h) {
    const float sx = static_cast<float>(box_w) / static_cast<float>(w);
    const float sy = static_cast<float>(box_h) / static_cast<float>(h);
    return std::fmax(sx, sy);  // a NaN ratio gives way to the other one
}

}  // namespace

// The smaller ratio keeps both sides within the box: 4000x3000 into 200x200 scales by 0.05 to
// 200x150. The scale is not capped at 1, so a 100x50 source is enlarged to 200x100.
FitGeometry thumbnail_fit_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                   std::uint32_t box_h) {
    const float sx = static_cast<float>(box_w) / static_cast<float>(w);
    const float sy = static_cast<float>(box_h) / static_cast<float>(h);
    const float s = std::fmin(sx, sy);
    FitGeometry g;
    g.scale = s;
    g.width = at_least_one(to_u32(static_cast<float>(w) * s));
    g.height = at_least_one(to_u32(s * static_cast<float>(h)));
    return g;
}

CoverGeometry thumbnail_cover_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                       std::uint32_t box_h) {
    const float s = cover_scale(w, h, box_w, box_h);
    CoverGeometry g;
    g.cover_width = at_least_one(to_u32(static_cast<float>(w) * s));
    g.cover_height = at_least_one(to_u32(s * static_cast<float>(h)));
    // A cover of 266 for a box of 200 starts at 33. Halving an odd surplus leaves the extra pixel
    // on the right or bottom, and the test avoids wrapping when the cover came out below the box.
    g.x = g.cover_width >= box_w ? (g.cover_width - box_w) / 2 : 0;
    g.y = g.cover_height >= box_h ? (g.cover_height - box_h) / 2 : 0;
    return clip_crop(g, box_w, box_h);
}

// The object is given in fractions of the image, so it needs no rescaling when the source is
// resized. With a cover of 266, a box of 200 and an object at x 0.8 with width 0.2, the centre is
// 239.4 and the wanted offset 139.4, which is held at 66 so the window stays inside.
CoverGeometry thumbnail_focus_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                       std::uint32_t box_h, const FractionBox& object) {
    const float s = cover_scale(w, h, box_w, box_h);
    CoverGeometry g;
    g.cover_width = at_least_one(to_u32(static_cast<float>(w) * s));
    g.cover_height = at_least_one(to_u32(s * static_cast<float>(h)));
    const float cw = static_cast<float>(g.cover_width);
    const float ch = static_cast<float>(g.cover_height);
    const float cx = cw * (object.width * 0.5f + object.x);
    const float cy = ch * (object.height * 0.5f + object.y);
    const float max_x = g.cover_width > box_w ? static_cast<float>(g.cover_width - box_w) : 0.0f;
    const float max_y = g.cover_height > box_h ? static_cast<float>(g.cover_height - box_h) : 0.0f;
    // The lower bound is applied first: fmax turns a NaN centre into 0, so a bad box crops from
    // the edge.
    g.x = to_u32(std::fmin(std::fmax(cx - static_cast<float>(box_w) * 0.5f, 0.0f), max_x));
    g.y = to_u32(std::fmin(std::fmax(cy - static_cast<float>(box_h) * 0.5f, 0.0f), max_y));
    TWK_EVENT(Debug, kTarget, "Smart crop at ({}, {}) centered on object at ({:.0f}, {:.0f})", g.x,
              g.y, cx, cy);
    return clip_crop(g, box_w, box_h);
}

// Reports the first reason that applies. Zero must be refused here because the geometry would
// quietly raise it to one pixel; a side equal to kMaxThumbnailSide passes.
Status validate_thumbnail_params(const ThumbnailParams& params) {
    const char* reason = nullptr;
    if (params.width == 0) reason = "Thumbnail width must be greater than 0";
    else if (params.height == 0) reason = "Thumbnail height must be greater than 0";
    else if (params.width > kMaxThumbnailSide || params.height > kMaxThumbnailSide)
        reason = "Thumbnail dimensions must be <= 8192px";
    if (reason) return Error(reason).context("Invalid thumbnail configuration");
    return {};
}

// One side of the result may be shorter than the box; render_fill relies on this and pads the gap.
vips::VImage thumbnail_fit(const vips::VImage& source, const ThumbnailParams& params) {
    const FitGeometry g = thumbnail_fit_geometry(static_cast<std::uint32_t>(source.width()),
                                                 static_cast<std::uint32_t>(source.height()),
                                                 params.width, params.height);
    TWK_EVENT(Debug, kTarget, "Scaling to {}x{} (scale factor: {:.2f})", g.width, g.height, g.scale);
    return img::resample_exact(source, g.width, g.height);
}

vips::VImage thumbnail_center_crop(const vips::VImage& source, const ThumbnailParams& params) {
    const CoverGeometry g = thumbnail_cover_geometry(static_cast<std::uint32_t>(source.width()),
                                                     static_cast<std::uint32_t>(source.height()),
                                                     params.width, params.height);
    TWK_EVENT(Debug, kTarget, "Scaling to {}x{} before crop", g.cover_width, g.cover_height);
    vips::VImage resized = img::resample_exact(source, g.cover_width, g.cover_height);
    TWK_EVENT(Debug, kTarget, "Cropping from ({}, {}) to {}x{}", g.x, g.y, params.width,
              params.height);
    return crop_to(resized, g);
}

vips::VImage thumbnail_focus_crop(const vips::VImage& source, const ThumbnailParams& params,
                                  const FractionBox& object) {
    const CoverGeometry g = thumbnail_focus_geometry(static_cast<std::uint32_t>(source.width()),
                                                     static_cast<std::uint32_t>(source.height()),
                                                     params.width, params.height, object);
    vips::VImage resized = img::resample_exact(source, g.cover_width, g.cover_height);
    return crop_to(resized, g);
}

namespace {

vips::VImage render_fill(const vips::VImage& source, const ThumbnailParams& params) {
    const Rgb8 colour = params.fill_color.value_or(Rgb8{255, 255, 255});
    vips::VImage fitted = thumbnail_fit(source, params);
    const auto fw = static_cast<std::uint32_t>(fitted.width());
    const auto fh = static_cast<std::uint32_t>(fitted.height());
    // An exact fit skips the canvas, so the result keeps its own bands and format and callers
    // cannot count on RGBA here.
    if (fw == params.width && fh == params.height) return fitted;

    // A 200x150 image on a 200x200 canvas lands at (0, 25). The min guards the unsigned
    // subtraction should the image be larger than the canvas.
    const std::uint32_t x = (params.width - std::min(fw, params.width)) / 2;
    const std::uint32_t y = (params.height - std::min(fh, params.height)) / 2;
    TWK_EVENT(Debug, kTarget, "Padding {}x{} image at ({}, {}) on {}x{} canvas", fw, fh, x, y,
              params.width, params.height);

    // Source over an opaque canvas: blending against the canvas colour and making the
    // result opaque is the same as compositing over it.
    vips::VImage rgba = to_rgba8(fitted);
    // flatten removes the alpha band, so the opaque one joined at the end restores the four bands
    // the canvas has.
    vips::VImage blended =
        rgba.flatten(vips::VImage::option()->set(
                         "background", std::vector<double>{static_cast<double>(colour.r),
                                                           static_cast<double>(colour.g),
                                                           static_cast<double>(colour.b)}))
            .cast(VIPS_FORMAT_UCHAR)
            .bandjoin_const({255});
    // The black image only supplies the size; the four constants become the bands of the new
    // image.
    vips::VImage canvas =
        vips::VImage::black(static_cast<int>(params.width), static_cast<int>(params.height),
                            vips::VImage::option()->set("bands", 4))
            .new_from_image(std::vector<double>{static_cast<double>(colour.r),
                                                static_cast<double>(colour.g),
                                                static_cast<double>(colour.b), 255.0})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Without the expand option, insert keeps the canvas size, so the output is exactly the
    // requested box.
    return canvas.insert(blended, static_cast<int>(x), static_cast<int>(y));
}

}  // namespace

Result<vips::VImage> render_thumbnail(const vips::VImage& source, const ThumbnailParams& params) {
    TRY(validate_thumbnail_params(params));
    TWK_EVENT(Info, kTarget, "Generating thumbnail: {}x{} from {}x{} (mode: {})", params.width,
              params.height, source.width(), source.height(), enum_name(params.crop_mode));
    // libvips computes most pixels lazily, so this catches errors raised while the pipeline is
    // built; one raised later surfaces where the returned image is evaluated.
    try {
        switch (params.crop_mode) {
            case CropMode::Scale: return thumbnail_fit(source, params);
            case CropMode::Center: return thumbnail_center_crop(source, params);
            case CropMode::Smart:
                TWK_EVENT(Debug, kTarget, "Smart crop not yet implemented, using center crop");
                return thumbnail_center_crop(source, params);
            case CropMode::Face:
                TWK_EVENT(Debug, kTarget, "Face crop not yet implemented, using center crop");
                return thumbnail_center_crop(source, params);
            case CropMode::Fill: return render_fill(source, params);
        }
    } catch (const vips::VError& e) {
        return Error(e.what()).context("Failed to render thumbnail");
    }
    // Reached when crop_mode matches none of the cases above.
    return thumbnail_fit(source, params);
}

Result<vips::VImage> render_smart_thumbnail(const vips::VImage& source, const ThumbnailParams& params,
                                            const std::vector<Detection>& detections) {
    if (detections.empty() || params.crop_mode != CropMode::Smart)
        return render_thumbnail(source, params);
    // The same box limits as every other mode: a zero or oversized box is refused here too
    // rather than cut as a one-pixel or enormous crop.
    TRY(validate_thumbnail_params(params));
    // Starting from the first entry is valid because an empty list has already returned. With `>=`
    // the later of two equals wins: confidences 0.9, 0.7, 0.9 select the third.
    const Detection* best = &detections.front();
    for (const Detection& d : detections)
        if (d.confidence >= best->confidence) best = &d;
    TWK_EVENT(Debug, kTarget, "Smart crop focusing on '{}' (confidence: {:.2f})", best->class_name,
              best->confidence);
    try {
        return thumbnail_focus_crop(source, params,
                                    {best->bbox.x, best->bbox.y, best->bbox.width, best->bbox.height});
    } catch (const vips::VError& e) {
        return Error(e.what()).context("Failed to render thumbnail");
    }
}

}  // namespace tarnwick
