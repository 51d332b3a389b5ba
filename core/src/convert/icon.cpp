/*
 * Makes a set of square ICO files, one per requested size, from a single source image.
 * generate_icons decodes the source once, checks every size, encodes all icons into memory and
 * only then writes them, so most failures occur before the disk is touched. If a write fails, the
 * files newly created by the run are removed again. Transparency is either kept or blended onto
 * white or black after the resize, and icon_output_path derives each file's name from the
 * requested output path.
 */
#include "tarnwick/convert/icon.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using img::Image;

namespace {
constexpr const char* kTarget = "tarnwick_core::icon";
}

// Compares in lower case, but the error quotes the text as the caller gave it.
Result<IconTransparency> parse_icon_transparency_mode(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (s == "preserve") return IconTransparency::Preserve;
    if (s == "white" || s == "flatten-white" || s == "flatten_white") return IconTransparency::FlattenWhite;
    if (s == "black" || s == "flatten-black" || s == "flatten_black") return IconTransparency::FlattenBlack;
    return Error(fmt::format("Invalid transparency mode: {}. Valid options: preserve, white, black", text));
}

// Blends every pixel onto the background by its alpha and makes the result fully opaque. It works
// on an RGBA copy with four bytes per pixel, whatever the layout of the given image.
Image fill_icon_background(Image image, const std::array<uint8_t, 4>& bg) {
    const uint32_t w = img::width_of(image), h = img::height_of(image);
    std::vector<uint8_t> px = img::to_rgba8(image);
    const float b[3] = {float(bg[0]) / 255.0f, float(bg[1]) / 255.0f, float(bg[2]) / 255.0f};
    for (size_t i = 0; i < px.size(); i += 4) {
        const float a = float(px[i + 3]) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            // The colour is weighted by alpha and the background by the rest: a black sample with
            // alpha 128 on white gives (1 - 128/255) * 255 = 127.
            float v = std::round(((float(px[i + c]) / 255.0f) * a + (1.0f - a) * b[c]) * 255.0f);
            px[i + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
        px[i + 3] = 255;
    }
    return img::from_rgba8(px.data(), w, h);
}

// Puts the size into the name, so that icons of different sizes do not collide: "out/app.png" at
// 32 gives "out/app_32x32.ico". The extension of output_path is dropped. A stem that is empty or
// not valid UTF-8 is replaced by "icon".
fs::path icon_output_path(const fs::path& output_path, uint32_t size) {
    std::string stem = output_path.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "icon";
    return output_path.parent_path() / fmt::format("{}_{}x{}.ico", stem, size, size);
}

// Returns the written paths in the order of sizes; an empty list of sizes writes nothing and
// succeeds. A size listed twice is encoded and written twice, and its path is returned twice.
Result<std::vector<fs::path>> generate_icons(const fs::path& input_path, const fs::path& output_path,
                                             const std::vector<uint32_t>& sizes, IconTransparency transparency,
                                             const CancelToken* cancel) {
    TWK_EVENT(Info, kTarget, "Starting icon generation from {}", quote_path(input_path));
    TWK_EVENT(Debug, kTarget, "Sizes: [{}], Transparency mode: {}", fmt::join(sizes, ", "),
              enum_name(transparency));
    auto file = img::Source::open(input_path);
    Result<Image> loaded = file.ok() ? img::decode_whole(*file, {1, cancel}) : Result<Image>(std::move(file).error());
    // Tested before the general failure, so that a stopped decode is reported as a cancel and not
    // as a bad image.
    if (!loaded.ok() && is_cancelled(cancel)) return Error("Cancelled");
    if (!loaded.ok())
        return std::move(loaded).error().context(fmt::format("Failed to load image: {}", quote_path(input_path)));
    const Image source = std::move(loaded).value();

    // The whole list is checked, and every icon encoded, before the first file is written:
    // a refused size or a failed encode leaves no new file behind.
    for (const uint32_t s : sizes) {
        if (s < 1 || s > 256)
            return Error(fmt::format("Invalid ICO dimensions {}x{}: each side must be 1 to 256 pixels", s, s))
                .context(fmt::format("Failed to save ICO: {}", quote_path(icon_output_path(output_path, s))));
    }
    struct Pending {
        fs::path path;
        std::vector<uint8_t> bytes;
    };
    // Holds the encoded bytes of all icons until the write loop below.
    std::vector<Pending> pending;
    for (const uint32_t s : sizes) {
        const fs::path icon = icon_output_path(output_path, s);
        TWK_EVENT(Debug, kTarget, "Generating {}x{} icon: {}", s, s, quote_path(icon));
        TWK_LOG(Debug, kTarget, "ICO: size {} of {}, {}x{}", pending.size() + 1, sizes.size(), s, s);
        Result<std::vector<uint8_t>> bytes = Error("not encoded");
        // The libvips C++ interface reports failures by throwing; they are turned into an Error
        // here so that they get the same context as an encoder failure.
        try {
            // Every size is made from the full source, not from the previous icon, so losses do
            // not add up. Flattening follows the resize and therefore touches only the icon's few
            // pixels.
            Image icon_image = img::resize_exact(source, s, s, img::Filter::Lanczos3);
            if (transparency == IconTransparency::FlattenWhite)
                icon_image = fill_icon_background(icon_image, {255, 255, 255, 255});
            else if (transparency == IconTransparency::FlattenBlack)
                icon_image = fill_icon_background(icon_image, {0, 0, 0, 255});
            bytes = img::encode_ico(icon_image, cancel);
        } catch (const vips::VError& e) {
            bytes = Error(e.what());
        }
        if (!bytes.ok() && is_cancelled(cancel)) return Error("Cancelled");
        if (!bytes.ok())
            return std::move(bytes).error().context(fmt::format("Failed to save ICO: {}", quote_path(icon)));
        pending.push_back({icon, std::move(bytes).value()});
    }

    // A failed write takes back the files this run created (a file it replaced stays new).
    std::vector<fs::path> written, created;
    // Errors while removing are ignored, so the caller gets the error that caused the undo.
    auto undo = [&] {
        std::error_code ec;
        for (const auto& p : created) fs::remove(p, ec);
    };
    // The cancel token is not consulted from here on: once writing begins, the loop ends only with
    // all icons written or with a failed write.
    for (const Pending& p : pending) {
        std::error_code ec;
        // Must be asked before the commit, after which the file exists in any case. symlink_status
        // does not follow links, so even a dangling link counts as existing and is not removed by
        // undo.
        const bool existed = fs::exists(fs::symlink_status(p.path, ec));
        auto tmp = TempFile::beside(p.path);
        if (!tmp.ok()) {
            undo();
            return std::move(tmp).error().context(fmt::format("Failed to create output file: {}", quote_path(p.path)));
        }
        Status st = tmp->write_all(std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
        if (st.ok()) st = tmp->commit(p.path);
        if (!st.ok()) {
            undo();
            return std::move(st).error().context(fmt::format("Failed to save ICO: {}", quote_path(p.path)));
        }
        if (!existed && std::find(created.begin(), created.end(), p.path) == created.end()) created.push_back(p.path);
        TWK_EVENT(Info, kTarget, "Generated icon: {}", quote_path(p.path));
        written.push_back(p.path);
    }
    return written;
}

}  // namespace tarnwick
