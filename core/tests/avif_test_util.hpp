#pragma once
// Reads an AVIF file back with libavif's own decoder, so that a test sees what any AVIF
// reader would, independently of the encoder's caller.

#include <avif/avif.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testutil {

struct AvifPicture {
    std::string error;  // empty when the file decoded
    uint32_t width = 0, height = 0, depth = 0;
    bool has_alpha = false;
    std::vector<uint8_t> rgba;  // 8-bit RGBA, row after row
};

inline AvifPicture decode_avif(const std::vector<uint8_t>& bytes) {
    AvifPicture out;
    std::unique_ptr<avifDecoder, decltype(&avifDecoderDestroy)> decoder(avifDecoderCreate(), &avifDecoderDestroy);
    std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(avifImageCreateEmpty(), &avifImageDestroy);
    if (avifResult r = avifDecoderReadMemory(decoder.get(), image.get(), bytes.data(), bytes.size());
        r != AVIF_RESULT_OK) {
        out.error = avifResultToString(r);
        return out;
    }
    out.width = image->width;
    out.height = image->height;
    out.depth = image->depth;
    out.has_alpha = image->alphaPlane != nullptr;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    out.rgba.resize(size_t(out.width) * out.height * 4);
    rgb.pixels = out.rgba.data();
    rgb.rowBytes = out.width * 4;
    if (avifResult r = avifImageYUVToRGB(image.get(), &rgb); r != AVIF_RESULT_OK) out.error = avifResultToString(r);
    return out;
}

}  // namespace tarnwick::testutil
