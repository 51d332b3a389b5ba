#pragma once
// The window's assets, compiled into the program (see embed_assets.py), and their lookup.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

struct EmbeddedAsset {
    const char* path;            // absolute inside the app: "/index.html"
    const unsigned char* brotli; // the file's bytes as one Brotli stream
    std::size_t brotli_size;
    std::size_t size;            // the file's own size
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
// The page's bridge, injected at document start into the app's own pages.
extern const std::string_view kBridgeScript;

// The asset stored under `path`; none for a path that is not embedded.
const EmbeddedAsset* find_asset(std::string_view path);
// The asset's bytes; none when its stream does not decode to the recorded size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);
// The content type the page expects for a file name's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace tarnwick::desktop
