#include "ai/ai_image.hpp"

#include "tarnwick/image/gaussian_blur.hpp"
#include "tarnwick/image/image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tarnwick::ai {

// One start-up of libvips for the whole core, with its settings (operation cache off).
void ensure_vips() { img::ensure_vips(); }

vips::VImage as_rgba8_image(const vips::VImage& image) {
    ensure_vips();
    vips::VImage img = image;
    const VipsBandFormat format = img.format();
    if (format == VIPS_FORMAT_USHORT) {
        img = (img / 257.0 + 0.5).cast(VIPS_FORMAT_UCHAR);
    } else if (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE) {
        // Float images hold 0..1 samples in this code base.
        img = (img * 255.0 + 0.5).cast(VIPS_FORMAT_UCHAR);
    } else if (format != VIPS_FORMAT_UCHAR) {
        img = img.cast(VIPS_FORMAT_UCHAR);
    }
    const int bands = img.bands();
    if (bands == 1) {
        img = img.bandjoin(std::vector<vips::VImage>{img, img}).bandjoin_const({255.0});
    } else if (bands == 2) {
        vips::VImage grey = img.extract_band(0);
        img = grey.bandjoin(std::vector<vips::VImage>{grey, grey, img.extract_band(1)});
    } else if (bands == 3) {
        img = img.bandjoin_const({255.0});
    } else if (bands > 4) {
        img = img.extract_band(0, vips::VImage::option()->set("n", 4));
    }
    return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

Rgba8 to_rgba8(const vips::VImage& image) {
    vips::VImage img = as_rgba8_image(image);
    Rgba8 out;
    out.width = static_cast<uint32_t>(img.width());
    out.height = static_cast<uint32_t>(img.height());
    size_t size = 0;
    void* mem = img.write_to_memory(&size);
    out.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    return out;
}

vips::VImage from_rgba8(const Rgba8& image) {
    ensure_vips();
    // The image gets its own copy of the pixels: a borrowed buffer (new_from_memory, even
    // followed by copy_memory, which only adds a reference to an image already in memory)
    // would dangle once the caller's buffer goes.
    VipsImage* raw = vips_image_new_from_memory_copy(image.pixels.data(), image.pixels.size(),
                                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                                     4, VIPS_FORMAT_UCHAR);
    if (!raw) throw vips::VError();
    vips::VImage img(raw);
    return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

Rgba8 resize_lanczos3(const vips::VImage& rgba8, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return Rgba8{width, height, {}};
    const auto src_w = static_cast<uint32_t>(rgba8.width());
    const auto src_h = static_cast<uint32_t>(rgba8.height());
    if (src_w == width && src_h == height) return to_rgba8(rgba8);
    vips::VImage out = rgba8.resize(
        double(width) / src_w,
        vips::VImage::option()->set("vscale", double(height) / src_h)->set("kernel", VIPS_KERNEL_LANCZOS3));
    // vips rounds the output size; pin it to the exact target.
    if (uint32_t(out.width()) != width || uint32_t(out.height()) != height) {
        out = out.embed(0, 0, int(width), int(height), vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return to_rgba8(out);
}

void gaussian_blur_rgba8(Rgba8& image, float sigma) {
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || image.width == 0 || image.height == 0) return;
    const std::vector<uint8_t> source = image.pixels;
    img::gaussian_blur_u8(source.data(), image.pixels.data(), image.width, image.height, 4, sigma);
}

Rgba8 crop_rgba8(const Rgba8& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    Rgba8 out{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(out.at(0, row), image.at(x, y + row), size_t(width) * 4);
    return out;
}

void paste_rgba8(Rgba8& target, const Rgba8& piece, uint32_t x, uint32_t y) {
    for (uint32_t row = 0; row < piece.height; ++row)
        std::memcpy(target.at(x, y + row), piece.at(0, row), size_t(piece.width) * 4);
}

Rgba8 mirror_rgba8(const Rgba8& image) {
    Rgba8 out{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            std::memcpy(out.at(image.width - 1 - x, y), image.at(x, y), 4);
    return out;
}

}  // namespace tarnwick::ai
