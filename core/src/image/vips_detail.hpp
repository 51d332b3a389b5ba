#pragma once
// Helpers shared by the image module's sources (not part of its interface).

#include <algorithm>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::img::detail {

using vips::VError;
using vips::VImage;

// The bytes of a saver's buffer; the blob is released.
inline std::vector<uint8_t> take_blob(VipsBlob* blob) {
    size_t n = 0;
    const void* p = vips_blob_get(blob, &n);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

inline std::string vips_message(const VError& e) {
    std::string s = e.what();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // libvips stacks one line per failing layer; keep them on one line.
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s.empty() ? std::string("libvips error") : s;
}

int bytes_per_sample(VipsBandFormat f);
VipsBandFormat format_of(PixelLayout l);
bool is_gray(PixelLayout l);
// The image with the interpretation of layout `l` set.
VImage tag(const VImage& im, PixelLayout l);

// An image's pixels as one block in memory (band-packed rows): the image's own block when it
// already is one, no copy; otherwise evaluated into memory once. `holder` keeps it alive.
struct PixelBlock {
    VImage holder;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
PixelBlock pixel_block(const VImage& im);
// The same, watched by `cancel`: libvips checks the token between the tiles it computes and
// the evaluation ends with the error "Cancelled" soon after it is raised (other failures throw).
Result<PixelBlock> pixel_block(const VImage& im, const CancelToken* cancel);

// While it lives, libvips' evaluations through `image` (the image's own, and those of every
// image computed from it, a saver's included) stop at their next tile once `cancel` is raised,
// and fail.
class CancelWatch {
public:
    CancelWatch(VipsImage* image, const CancelToken* cancel);  // `cancel` not null
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    // Whether a failed evaluation failed because the token was raised; the error lines the
    // stopped workers left are then cleared.
    bool stopped() const;

private:
    VipsImage* image_;
    const CancelToken* cancel_;
    gulong handler_ = 0;
};

// The same pixels as `im` through an image of its own, not shared through libvips' operation
// cache: a watch set on it leaves `im` and its other users alone.
VImage private_view(const VImage& im);

// A libvips saver's buffer: `save(image)` run on `im` under `cancel`'s watch when there is a
// token, "Cancelled" when the token stopped it; other failures throw as the saver's do.
template <class Save>
Result<std::vector<uint8_t>> save_watched(const VImage& im, const CancelToken* cancel, Save&& save) {
    if (cancel == nullptr) return take_blob(save(im));
    if (is_cancelled(cancel)) return Error("Cancelled");
    const VImage watched = private_view(im);
    const CancelWatch watch(watched.get_image(), cancel);
    try {
        return take_blob(save(watched));
    } catch (const VError&) {
        if (!watch.stopped()) throw;
        return Error("Cancelled");
    }
}

// Runs an encoder body, turning a libvips failure into an error.
template <class F>
Result<std::vector<uint8_t>> guarded(F&& f) {
    ensure_vips();
    try {
        return f();
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
}

// The layout PNG stores an image in: every integer layout as it is, float as 16-bit.
VImage png_storable(const VImage& im);

}  // namespace tarnwick::img::detail
