#include "commands/image_io.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// The encoders take the layouts the core works with; results of other steps are brought
// into one of them first.
Result<img::Image> encodable(const vips::VImage& image) {
    try {
        return img::normalize(image);
    } catch (const vips::VError& e) {
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return Error(text);
    }
}

}  // namespace

Result<vips::VImage> load_image_file(const fs::path& path) { return img::decode_file(path); }

Result<std::vector<std::uint8_t>> encode_png_bytes(const vips::VImage& image) {
    TRY_ASSIGN(img::Image src, encodable(image));
    return img::encode_png(src);
}

Result<std::vector<std::uint8_t>> encode_jpeg_bytes(const vips::VImage& image, std::uint8_t quality) {
    TRY_ASSIGN(img::Image src, encodable(image));
    return img::encode_jpeg(src, quality);
}

Result<std::vector<std::uint8_t>> encode_webp_lossless_bytes(const vips::VImage& image) {
    TRY_ASSIGN(img::Image src, encodable(image));
    try {
        void* data = nullptr;
        size_t size = 0;
        src.write_to_buffer(".webp", &data, &size,
                            vips::VImage::option()->set("lossless", true)->set("strip", true));
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                        static_cast<std::uint8_t*>(data) + size);
        g_free(data);
        return bytes;
    } catch (const vips::VError& e) {
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return Error(text);
    }
}

namespace {

bool encodable_extension(const std::string& ext) {
    for (const char* known : {"png", "jpg", "jpeg", "webp", "tif", "tiff", "gif", "bmp", "ico"})
        if (ext == known) return true;
    return false;
}

Status check_extension(const fs::path& path, const std::string& ext) {
    if (ext.empty())
        return Error("The image format could not be determined from the path " + path.string());
    if (!encodable_extension(ext))
        return Error("The file extension ." + ext + " was not recognized as an image format");
    return {};
}

}  // namespace

Status check_output_writable(const fs::path& target) {
    TRY(check_extension(target, lower_extension(target)));
    // The probe is created exclusively under a private name and removed when it goes.
    TRY_ASSIGN(TempFile probe, TempFile::beside(target));
    return {};
}

Result<std::vector<std::uint8_t>> encode_for_path(const vips::VImage& image, const fs::path& path) {
    const std::string ext = lower_extension(path);
    TRY(check_extension(path, ext));
    TRY_ASSIGN(img::Image src, encodable(image));
    if (ext == "png") return img::encode_png(src);
    if (ext == "jpg" || ext == "jpeg") return img::encode_jpeg(src, 90);
    if (ext == "webp") return encode_webp_lossless_bytes(src);
    if (ext == "tif" || ext == "tiff") return img::encode_tiff(src);
    if (ext == "gif") return img::encode_gif(src);
    if (ext == "bmp") return img::encode_bmp(src);
    return img::encode_ico(src);
}

Status write_bytes_atomic(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    return atomic_write(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::cli
