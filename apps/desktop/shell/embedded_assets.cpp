/*
 * Finds a compiled-in asset by its path, unpacks its Brotli stream and derives a content type from
 * the extension. The lookup's result feeds the unpacking, while the content type depends on the
 * path text alone and needs no asset.
 */
#include "embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace tarnwick::desktop {

const EmbeddedAsset* find_asset(std::string_view path) {
    // A linear scan with an exact, case-sensitive match; the result points into the static table,
    // so the caller must not free it.
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i)
        if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
    return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    // Passed as the buffer's capacity and returned as the bytes written. A stream that is too long
    // fails for lack of room, but a short one decodes successfully, which is why the size is
    // compared as well.
    std::size_t out_size = out.size();
    auto* dest = reinterpret_cast<uint8_t*>(out.data());
    // An empty file is an empty stream; the decoder still wants a writable buffer.
    uint8_t dummy = 0;
    if (out.empty()) dest = &dummy;
    if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &out_size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.size)
        return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext;
    // A dot counts only in the last path segment: "/v1.2/readme" has no extension, while
    // "/img/LOGO.PNG" gives "png". The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
        for (char c : path.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
        {"svg", "image/svg+xml"},              {"png", "image/png"},
        {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},                {"ico", "image/x-icon"},
        {"woff", "font/woff"},                 {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},                   {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
    };
    // The types are views of string literals, so the returned view stays valid after the call.
    for (const auto& k : kinds)
        if (k.ext == ext) return k.type;
    return "application/octet-stream";
}

}  // namespace tarnwick::desktop
