#include "commands/image_io.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "tarnwick/paths.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

void ensure_vips() {
    static const bool ready = [] { return VIPS_INIT("tarnwickcli") == 0; }();
    (void)ready;
}

std::string vips_message(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

Result<std::vector<std::uint8_t>> save_to_buffer(const vips::VImage& image, const char* suffix,
                                                 vips::VOption* options = nullptr) {
    ensure_vips();
    try {
        void* data = nullptr;
        size_t size = 0;
        image.write_to_buffer(suffix, &data, &size, options);
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                        static_cast<std::uint8_t*>(data) + size);
        g_free(data);
        return bytes;
    } catch (const vips::VError& e) {
        return Error(vips_message(e));
    }
}

// Drops an alpha band and brings the samples to 8-bit grey or RGB.
vips::VImage opaque_8bit(vips::VImage img) {
    if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
    if (img.format() != VIPS_FORMAT_UCHAR) {
        const auto interp = img.interpretation();
        if (interp == VIPS_INTERPRETATION_RGB16 || interp == VIPS_INTERPRETATION_GREY16) {
            img = img.colourspace(interp == VIPS_INTERPRETATION_RGB16 ? VIPS_INTERPRETATION_sRGB
                                                                      : VIPS_INTERPRETATION_B_W);
        } else {
            img = img.cast(VIPS_FORMAT_UCHAR);
        }
    }
    return img;
}

}  // namespace

Result<vips::VImage> load_image_file(const fs::path& path) {
    ensure_vips();
    try {
        vips::VImage image = vips::VImage::new_from_file(
            path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
        return image.copy_memory();
    } catch (const vips::VError& e) {
        return Error(vips_message(e));
    }
}

Result<std::vector<std::uint8_t>> encode_png_bytes(const vips::VImage& image) {
    return save_to_buffer(image, ".png");
}

Result<std::vector<std::uint8_t>> encode_jpeg_bytes(const vips::VImage& image, std::uint8_t quality) {
    const int q = std::clamp<int>(quality, 1, 100);
    ensure_vips();
    try {
        return save_to_buffer(opaque_8bit(image), ".jpg", vips::VImage::option()->set("Q", q));
    } catch (const vips::VError& e) {
        return Error(vips_message(e));
    }
}

Result<std::vector<std::uint8_t>> encode_webp_lossless_bytes(const vips::VImage& image) {
    return save_to_buffer(image, ".webp", vips::VImage::option()->set("lossless", true));
}

Result<std::vector<std::uint8_t>> encode_for_path(const vips::VImage& image, const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == "png") return save_to_buffer(image, ".png");
    if (ext == "jpg" || ext == "jpeg") return encode_jpeg_bytes(image, 90);
    if (ext == "webp") return save_to_buffer(image, ".webp");
    if (ext == "tif" || ext == "tiff") return save_to_buffer(image, ".tif");
    if (ext == "gif") return save_to_buffer(image, ".gif");
    if (ext.empty())
        return Error("The image format could not be determined from the path " + path.string());
    return Error("The file extension ." + ext + " was not recognized as an image format");
}

Status write_bytes_atomic(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    return atomic_write(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::cli
