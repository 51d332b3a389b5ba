// Encoding by a file extension, for results that go wherever the user points (the AI
// operations of the desktop program): the seven formats of the conversion with their plain
// settings, and the simpler exchange formats written here directly.
#include "tarnwick/image/encode.hpp"

#include <avif/avif.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "image/vips_detail.hpp"

namespace tarnwick::img {
namespace {

using Bytes = std::vector<uint8_t>;

// libvips error texts end in a newline; trailing newlines and spaces are cut so the message can
// stand inside a longer line.
Error vips_error(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error(text);
}

// Most significant byte first whatever the host's order, as the farbfeld and QOI headers want it:
// 300 becomes 0, 0, 1, 44.
void put_be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Netpbm: P4 (bitmap, dark below half grey), P5 (grey), P6 (RGB), P7 (PAM, any of the four).
Bytes encode_pnm(const Image& image, std::string_view ext) {
    // `ext` picks the variant: pbm and pam return from their own branches, while pgm, ppm and pnm
    // share the end. Whether the source is grey matters to pam and pnm alone.
    const PixelLayout l = layout_of(image);
    const bool gray = l == PixelLayout::L8 || l == PixelLayout::La8 || l == PixelLayout::L16 || l == PixelLayout::La16;
    const uint32_t w = width_of(image), h = height_of(image);
    Bytes out;
    auto header = [&](const std::string& text) { out.insert(out.end(), text.begin(), text.end()); };
    if (ext == "pbm") {
        const auto px = raw_bytes(convert_layout(image, PixelLayout::L8));
        header(fmt::format("P4\n{} {}\n", w, h));
        // Each row starts on a fresh byte: a width of 10 takes 2 bytes, and the last 6 bits stay
        // 0.
        const size_t row = (w + 7) / 8;
        for (uint32_t y = 0; y < h; ++y) {
            Bytes bits(row, 0);
            // The leftmost pixel sits in the highest bit: x = 10 goes to byte 1 as 0x80 >> 2 =
            // 0x20.
            for (uint32_t x = 0; x < w; ++x)
                if (px[size_t(y) * w + x] < 128) bits[x / 8] |= uint8_t(0x80 >> (x % 8));  // 1 is black
            out.insert(out.end(), bits.begin(), bits.end());
        }
        return out;
    }
    if (ext == "pam") {
        // PAM is the one variant here that keeps an alpha channel. Samples are 8-bit to match
        // MAXVAL 255, so deeper sources are reduced.
        const bool alpha = has_alpha(l);
        const PixelLayout t = gray ? (alpha ? PixelLayout::La8 : PixelLayout::L8)
                                   : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        const char* tuple = gray ? (alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE") : (alpha ? "RGB_ALPHA" : "RGB");
        header(fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH {}\nMAXVAL 255\nTUPLTYPE {}\nENDHDR\n", w, h,
                           channel_count(t), tuple));
        const auto px = raw_bytes(convert_layout(image, t));
        out.insert(out.end(), px.begin(), px.end());
        return out;
    }
    // pgm forces grey even on a colour source, ppm forces RGB even on a grey one, and pnm follows
    // the source. P5 and P6 have no alpha channel, so neither target layout has one.
    const bool as_gray = ext == "pgm" || (ext == "pnm" && gray);
    const auto px = raw_bytes(convert_layout(image, as_gray ? PixelLayout::L8 : PixelLayout::Rgb8));
    header(fmt::format("{}\n{} {}\n255\n", as_gray ? "P5" : "P6", w, h));
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

// Truevision TGA, uncompressed true colour (BGR or BGRA), rows from the top.
Bytes encode_tga(const Image& image) {
    const bool alpha = has_alpha(layout_of(image));
    const auto px = raw_bytes(convert_layout(image, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8));
    const uint32_t w = width_of(image), h = height_of(image);
    const int ch = alpha ? 4 : 3;
    // The 18-byte header. Type 2 is uncompressed true colour, and sizes are little-endian: a width
    // of 300 is 44, 1. The last byte holds the number of alpha bits in its low half and 0x20 for a
    // top-left origin, which lets the loop below write the rows in memory order.
    Bytes out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                 uint8_t(ch * 8), uint8_t((alpha ? 8 : 0) | 0x20)};
    out.reserve(out.size() + px.size());
    for (size_t i = 0; i < px.size(); i += ch) {
        out.push_back(px[i + 2]);
        out.push_back(px[i + 1]);
        out.push_back(px[i]);
        if (alpha) out.push_back(px[i + 3]);
    }
    return out;
}

// farbfeld: "farbfeld", width, height, then 16-bit big-endian RGBA.
Bytes encode_farbfeld(const Image& image) {
    const auto px = raw_bytes(convert_layout(image, PixelLayout::Rgba16));
    Bytes out = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
    put_be32(out, width_of(image));
    put_be32(out, height_of(image));
    out.reserve(out.size() + px.size());
    // Each sample is put together from two bytes and written high byte first: 0x34, 0x12 in memory
    // is 0x1234 and goes out as 0x12, 0x34.
    for (size_t i = 0; i + 1 < px.size(); i += 2) {
        const uint16_t v = uint16_t(px[i] | (px[i + 1] << 8));  // native little-endian samples
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}

// QOI ("Quite OK Image"), encoded as the format's published description gives it.
Bytes encode_qoi(const Image& image) {
    const bool alpha = has_alpha(layout_of(image));
    const auto px = raw_bytes(convert_layout(image, PixelLayout::Rgba8));
    const uint32_t w = width_of(image), h = height_of(image);
    Bytes out = {'q', 'o', 'i', 'f'};
    put_be32(out, w);
    put_be32(out, h);
    out.push_back(alpha ? 4 : 3);
    out.push_back(0);  // sRGB with linear alpha
    struct Px {
        uint8_t r = 0, g = 0, b = 0, a = 255;
        bool operator==(const Px&) const = default;
    };
    Px index[64] = {};
    Px prev{0, 0, 0, 255};
    int run = 0;
    const size_t n = size_t(w) * h;
    for (size_t i = 0; i < n; ++i) {
        const Px p{px[i * 4], px[i * 4 + 1], px[i * 4 + 2], px[i * 4 + 3]};
        if (p == prev) {
            // A run is stored as its length minus one in six bits. It stops at 62 (0xfd) because
            // 63 and 64 would give 0xfe and 0xff, the tags of the full RGB and RGBA chunks. The
            // last pixel also closes the run, since no later pixel would write it out.
            if (++run == 62 || i + 1 == n) {
                out.push_back(uint8_t(0xc0 | (run - 1)));
                run = 0;
            }
            continue;
        }
        // The pending run must go out before this pixel's own chunk, as a decoder takes the chunks
        // in order; a run of 5 is 0xc4.
        if (run > 0) {
            out.push_back(uint8_t(0xc0 | (run - 1)));
            run = 0;
        }
        const int slot = (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64;
        if (index[slot] == p) {
            out.push_back(uint8_t(slot));
        } else {
            index[slot] = p;
            // The difference and RGB chunks carry no alpha and leave the decoder's as it was, so a
            // changed alpha needs the full five-byte chunk.
            if (p.a == prev.a) {
                // The casts wrap modulo 256, as the decoder's addition does: from 255 to 0 is a
                // step of 1, not -255, and still fits the short chunks.
                const int8_t dr = int8_t(p.r - prev.r), dg = int8_t(p.g - prev.g), db = int8_t(p.b - prev.b);
                const int8_t dr_dg = int8_t(dr - dg), db_dg = int8_t(db - dg);
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    // Two bits per channel, each offset by 2: steps of 1, 0, -1 give 0x40 | 0x30 |
                    // 0x08 | 0x01 = 0x79.
                    out.push_back(uint8_t(0x40 | ((dr + 2) << 4) | ((dg + 2) << 2) | (db + 2)));
                } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
                    // Green's step is stored with an offset of 32, red's and blue's relative to it
                    // with an offset of 8. Steps of 12, 10, 9 leave 2 and -1 for red and blue,
                    // which gives 0xaa, 0xa7.
                    out.push_back(uint8_t(0x80 | (dg + 32)));
                    out.push_back(uint8_t(((dr_dg + 8) << 4) | (db_dg + 8)));
                } else {
                    out.insert(out.end(), {0xfe, p.r, p.g, p.b});
                }
            } else {
                out.insert(out.end(), {0xff, p.r, p.g, p.b, p.a});
            }
        }
        prev = p;
    }
    // Seven zero bytes and a 1 mark the end of a QOI stream.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

// Radiance files hold no alpha, so the image goes in as three float channels and transparency is
// dropped.
Bytes encode_hdr(const Image& image) {
    const Image rgb = convert_layout(image, PixelLayout::Rgb32F);
    return detail::take_blob(rgb.radsave_buffer());
}

Bytes encode_exr(const Image& image) {
    // Has to come before magicksave_buffer below, which is an operation of libvips' ImageMagick
    // module.
    load_magick_module();
    const bool alpha = has_alpha(layout_of(image));
    // The saver is handed 16-bit channels, so a float source is reduced to that as well; alpha is
    // kept where there is one.
    const Image src = convert_layout(image, alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
    return detail::take_blob(src.magicksave_buffer(vips::VImage::option()->set("format", "EXR")->set("strip", true)));
}

// AVIF through libavif (libvips as Debian builds it has no HEIF saver): 8-bit 4:4:4, encoder
// speed 4, quality 80 for colour and alpha. This libavif takes the quality as an AV1
// quantizer (0 best, 63 worst); 80 on the 0..100 scale is quantizer 13, the value later
// libavif releases derive from it.
Result<Bytes> encode_avif(const Image& image) {
    // 20 * 63 = 1260, and adding 50 before the division rounds 12.6 to 13 instead of cutting it to
    // 12.
    constexpr int kQuantizer = ((100 - 80) * 63 + 50) / 100;
    const bool alpha = has_alpha(layout_of(image));
    // `rgb.pixels` points into this buffer without owning it, so it has to live until the
    // conversion to YUV is done.
    const auto px = raw_bytes(convert_layout(image, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8));
    const uint32_t w = width_of(image), h = height_of(image);
    auto failed = [](const char* step, avifResult r) {
        return Error(fmt::format("AVIF encoding failed ({}): {}", step, avifResultToString(r)));
    };
    std::unique_ptr<avifImage, decltype(&avifImageDestroy)> yuv(avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444),
                                                                &avifImageDestroy);
    if (!yuv) return Error("AVIF encoding failed: out of memory");
    avifRGBImage rgb;
    // Fills in the size and the remaining fields from `yuv`, so it must run before the settings
    // below, which it would otherwise overwrite.
    avifRGBImageSetDefaults(&rgb, yuv.get());
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = const_cast<uint8_t*>(px.data());  // read only by the conversion
    rgb.rowBytes = w * (alpha ? 4 : 3);
    if (const avifResult r = avifImageRGBToYUV(yuv.get(), &rgb); r != AVIF_RESULT_OK) return failed("colour", r);

    std::unique_ptr<avifEncoder, decltype(&avifEncoderDestroy)> encoder(avifEncoderCreate(), &avifEncoderDestroy);
    if (!encoder) return Error("AVIF encoding failed: out of memory");
    encoder->speed = 4;
    // Equal lower and upper bounds pin the quantizer, leaving the encoder no room to vary it.
    encoder->minQuantizer = encoder->maxQuantizer = kQuantizer;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = kQuantizer;
    // avifEncoderWrite allocates this buffer and no smart pointer guards it: it is freed by hand
    // on failure, and on success after the copy into `bytes`.
    avifRWData out = AVIF_DATA_EMPTY;
    if (const avifResult r = avifEncoderWrite(encoder.get(), yuv.get(), &out); r != AVIF_RESULT_OK) {
        avifRWDataFree(&out);
        return failed("encode", r);
    }
    Bytes bytes(out.data, out.data + out.size);
    avifRWDataFree(&out);
    return bytes;
}

}  // namespace

// `ext` is compared as given, so it has to come in lower case and without its dot. The conversion
// formats go to encode_any, which normalizes the image and catches libvips' exceptions itself; the
// exchange formats get both here.
Result<std::vector<uint8_t>> encode_for_extension(const Image& image, std::string_view ext,
                                                  const CancelToken* cancel) {
    if (ext.empty()) return Error("The image format could not be determined from the path");
    EncodeOptions plain;
    // Of the formats that receive `plain`, JPEG is the one that reads the quality; WebP is given
    // lossless options of its own.
    plain.quality = 75;
    plain.cancel = cancel;
    if (ext == "png" || ext == "apng") return encode_any(image, OutputFormat::Png, plain);
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return encode_any(image, OutputFormat::Jpeg, plain);
    if (ext == "webp") {
        EncodeOptions lossless;
        lossless.webp_lossless = true;
        lossless.cancel = cancel;
        return encode_any(image, OutputFormat::WebP, lossless);
    }
    if (ext == "gif") return encode_any(image, OutputFormat::Gif, plain);
    if (ext == "tif" || ext == "tiff") return encode_any(image, OutputFormat::Tiff, plain);
    if (ext == "bmp") return encode_any(image, OutputFormat::Bmp, plain);
    if (ext == "ico") return encode_any(image, OutputFormat::Ico, plain);
    static constexpr std::string_view kExchange[] = {"tga", "pbm", "pgm", "ppm", "pnm", "pam",
                                                     "ff",  "qoi", "hdr", "exr", "avif"};
    // An unknown extension is turned away before normalize(), so it costs no work on the pixels.
    if (std::find(std::begin(kExchange), std::end(kExchange), ext) == std::end(kExchange))
        return Error(fmt::format("The file extension .{} was not recognized as an image format", ext));
    try {
        // The exchange formats below write pixels already in memory: the evaluation that
        // brings them there is the long part, and it is the one watched.
        Image normal = normalize(image);
        if (cancel) {
            // A raised token ends the call here with pixel_block's error. Otherwise the evaluated
            // pixels replace the lazy image, so the encoders start from them; they take no token
            // and run to their end.
            TRY_ASSIGN(const detail::PixelBlock block, detail::pixel_block(normal, cancel));
            normal = block.holder;
        }
        if (ext == "tga") return encode_tga(normal);
        if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return encode_pnm(normal, ext);
        if (ext == "ff") return encode_farbfeld(normal);
        if (ext == "qoi") return encode_qoi(normal);
        if (ext == "hdr") return encode_hdr(normal);
        if (ext == "exr") return encode_exr(normal);
        if (ext == "avif") return encode_avif(normal);
    } catch (const vips::VError& e) {
        return vips_error(e);
    }
    // Every name in kExchange has a branch above, so this is reached only if a name is added to
    // the list without one.
    return Error(fmt::format("The file extension .{} was not recognized as an image format", ext));
}

}  // namespace tarnwick::img
