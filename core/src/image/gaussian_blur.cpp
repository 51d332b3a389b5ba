// Separable Gaussian blur on raw interleaved buffers (see the header for the definition).
//
// Each 1-D pass splits a line of n samples into its two edge samples and its interior. The
// interior is correlated with the kernel taps that can reach it (at most 2n-3 of them,
// whatever the radius); every tap that lands on or beyond an edge reads the edge sample,
// so the weight of those taps is one tail sum of the kernel, added once per position.
// Rows are blurred one line per channel; columns in strips of neighbouring samples so
// that the loads stay contiguous.

#include "tarnwick/image/gaussian_blur.hpp"

#include "tarnwick/image/image_ops.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace tarnwick::img {

namespace {

// Hot loops get an AVX2/FMA copy next to the baseline one, picked at load time. Not under
// ThreadSanitizer: it instruments the picker, which the loader runs before the sanitizer's
// runtime is up, and the program dies before main.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TWK_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TWK_SIMD_CLONES
#endif

// Eight floats; the unaligned variant reads and writes plain float arrays.
typedef float v8f __attribute__((vector_size(32)));
typedef float v8f_u __attribute__((vector_size(32), aligned(4)));
#define TWK_LOAD8(p) (*reinterpret_cast<const v8f_u*>(p))
#define TWK_STORE8(p, v) (*reinterpret_cast<v8f_u*>(p) = (v))

// out[x] = sum over t < taps of w[t] * z[x + t], for x < n (z holds n + taps - 1 values).
TWK_SIMD_CLONES
void correlate_line(const float* z, const float* w, size_t taps, float* out, size_t n) {
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        const float* p = z + x;
        for (size_t t = 0; t < taps; ++t, ++p) {
            const float wt = w[t];
            a0 += wt * TWK_LOAD8(p);
            a1 += wt * TWK_LOAD8(p + 8);
            a2 += wt * TWK_LOAD8(p + 16);
            a3 += wt * TWK_LOAD8(p + 24);
        }
        TWK_STORE8(out + x, a0);
        TWK_STORE8(out + x + 8, a1);
        TWK_STORE8(out + x + 16, a2);
        TWK_STORE8(out + x + 24, a3);
    }
    for (; x + 8 <= n; x += 8) {
        v8f a = {};
        for (size_t t = 0; t < taps; ++t) a += w[t] * TWK_LOAD8(z + x + t);
        TWK_STORE8(out + x, a);
    }
    for (; x < n; ++x) {
        float a = 0.0f;
        for (size_t t = 0; t < taps; ++t) a += w[t] * z[x + t];
        out[x] = a;
    }
}

// The same down a strip of `lanes` columns (a multiple of 8): rows of z and out are
// `lanes` floats apart; out row y = sum over t of w[t] * z row (y + t).
TWK_SIMD_CLONES
void correlate_strip(const float* z, size_t lanes, const float* w, size_t taps, float* out, size_t n) {
    for (size_t y = 0; y < n; ++y) {
        size_t l = 0;
        for (; l + 32 <= lanes; l += 32) {
            v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
            const float* p = z + y * lanes + l;
            for (size_t t = 0; t < taps; ++t, p += lanes) {
                const float wt = w[t];
                a0 += wt * TWK_LOAD8(p);
                a1 += wt * TWK_LOAD8(p + 8);
                a2 += wt * TWK_LOAD8(p + 16);
                a3 += wt * TWK_LOAD8(p + 24);
            }
            float* o = out + y * lanes + l;
            TWK_STORE8(o, a0);
            TWK_STORE8(o + 8, a1);
            TWK_STORE8(o + 16, a2);
            TWK_STORE8(o + 24, a3);
        }
        for (; l < lanes; l += 8) {
            v8f a = {};
            const float* p = z + y * lanes + l;
            for (size_t t = 0; t < taps; ++t, p += lanes) a += w[t] * TWK_LOAD8(p);
            TWK_STORE8(out + y * lanes + l, a);
        }
    }
}

// Weights of the full kernel as one axis of length n needs them.
struct AxisKernel {
    size_t n = 0;
    size_t reach = 0;         // taps kept on each side: min(radius, n - 2)
    std::vector<float> taps;  // w[-reach .. reach]
    std::vector<float> tail;  // tail[d] = sum of w[k] for k >= d (k up to the radius), d < n
    size_t reach_edge = 0;    // tail[d] is 0 from here on: min(radius + 1, n)
};

class Kernel {
public:
    explicit Kernel(double sigma) : radius_(gaussian_radius(sigma)), two_var_(2.0 * sigma * sigma) {
        // sum over k = 0..radius of g(k); the whole kernel sums to 2 half - g(0).
        for (int64_t k = 0; k <= radius_; ++k) half_ += g(k);
        total_ = 2.0 * half_ - 1.0;
    }

    AxisKernel axis(size_t n) const {
        AxisKernel a;
        a.n = n;
        a.reach = n >= 2 ? size_t(std::min<int64_t>(radius_, int64_t(n) - 2)) : 0;
        a.taps.resize(2 * a.reach + 1);
        for (size_t k = 0; k <= a.reach; ++k) {
            const float v = float(g(int64_t(k)) / total_);
            a.taps[a.reach + k] = v;
            a.taps[a.reach - k] = v;
        }
        a.tail.assign(n, 0.0f);
        a.reach_edge = size_t(std::min<int64_t>(radius_ + 1, int64_t(n)));
        double below = 0.0;  // g(0) + ... + g(d - 1)
        for (size_t d = 0; d < n && int64_t(d) <= radius_; ++d) {
            a.tail[d] = float((half_ - below) / total_);
            below += g(int64_t(d));
        }
        return a;
    }

private:
    double g(int64_t k) const {
        if (k == 0) return 1.0;
        return std::exp(-(double(k) * double(k)) / two_var_);
    }

    int64_t radius_;
    double two_var_;
    double half_ = 0.0;
    double total_ = 1.0;
};

template <class T>
inline T to_sample(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        constexpr float hi = float(std::numeric_limits<T>::max());
        // Adding and taking away 1.5 * 2^23 rounds to the nearest integer, ties to even, as
        // rint does, for the whole clamped range (and keeps the loop free of calls). Float
        // arithmetic is not reassociated, so the pair is not folded away.
        const float clamped = v < 0.0f ? 0.0f : (v > hi ? hi : v);
        constexpr float magic = 12582912.0f;
        return T((clamped + magic) - magic);
    }
}

// The picture is cut into strips of neighbouring columns; each strip is blurred along its
// rows (reading the columns its kernel reaches on either side) into a buffer of the strip's
// height, then down its columns, and written out. A strip's buffers stay in the worker's
// cache and no picture-sized intermediate is ever allocated.
constexpr size_t kStripColumns = 32;  // a multiple of 8: the row pass runs on whole vectors

template <class T>
void blur(const T* src, T* dst, uint32_t width, uint32_t height, uint32_t channels, double sigma,
          const CancelToken* cancel = nullptr) {
    const size_t w = width, h = height, c = channels;
    if (w == 0 || h == 0 || c == 0) return;
    if (!(sigma > 0.0)) {
        std::memcpy(dst, src, w * h * c * sizeof(T));
        return;
    }
    const Kernel kernel(sigma);
    const AxisKernel kx = kernel.axis(w), ky = kernel.axis(h);
    const size_t cols = kStripColumns;
    const size_t lanes = (cols * c + 7) / 8 * 8;
    const size_t strips = (w + cols - 1) / cols;
    const size_t stride = w * c;

    struct Scratch {
        std::vector<float> line, line_out;  // one channel of one row segment, and its result
        std::vector<float> z, out;          // the strip after the row pass, and after both
        std::vector<float> top, bottom;     // its first and last rows after the row pass
    };
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
        Scratch s;
        s.line.assign(cols + 2 * kx.reach, 0.0f);
        s.line_out.assign(cols, 0.0f);
        s.z.assign((h + 2 * ky.reach) * lanes, 0.0f);
        s.out.assign(h * lanes, 0.0f);
        s.top.assign(lanes, 0.0f);
        s.bottom.assign(lanes, 0.0f);
        return s;
    });

    tbb::parallel_for(tbb::blocked_range<size_t>(0, strips), [&](const tbb::blocked_range<size_t>& range) {
        Scratch& s = scratch.local();
        for (size_t strip = range.begin(); strip != range.end(); ++strip) {
            if (is_cancelled(cancel)) return;
            const size_t x0 = strip * cols, n = std::min(cols, w - x0);
            // Row pass, into the strip's rows: row y goes to z row (reach + y), except the
            // first and last rows, which the column pass takes through its tail weights.
            for (size_t y = 0; y < h; ++y) {
                const T* row = src + y * stride;
                float* to = y == 0 ? s.top.data()
                                   : (y + 1 == h ? s.bottom.data() : &s.z[(ky.reach + y) * lanes]);
                for (size_t ch = 0; ch < c; ++ch) {
                    if (w == 1) {
                        to[ch] = float(row[ch]);
                        continue;
                    }
                    // line[i] is interior sample x0 - reach + i (0 outside 1 .. w-2).
                    const int64_t base = int64_t(x0) - int64_t(kx.reach);
                    const int64_t len = int64_t(n + 2 * kx.reach);
                    const int64_t lo = std::clamp<int64_t>(1 - base, 0, len);
                    const int64_t hi = std::clamp<int64_t>(int64_t(w) - 1 - base, lo, len);
                    float* line = s.line.data();
                    std::fill(line, line + lo, 0.0f);
                    const T* from = row + (base + lo) * int64_t(c) + int64_t(ch);
                    for (int64_t i = lo; i < hi; ++i, from += c) line[i] = float(*from);
                    std::fill(line + hi, line + len, 0.0f);
                    correlate_line(line, kx.taps.data(), kx.taps.size(), s.line_out.data(), n);
                    // Taps on or beyond an edge: only positions within the radius of it.
                    const float first = float(row[ch]), last = float(row[(w - 1) * c + ch]);
                    float* res = s.line_out.data();
                    for (size_t i = 0; i < n && x0 + i < kx.reach_edge; ++i) res[i] += first * kx.tail[x0 + i];
                    for (size_t i = n; i-- > 0 && w - 1 - (x0 + i) < kx.reach_edge;)
                        res[i] += last * kx.tail[w - 1 - (x0 + i)];
                    for (size_t i = 0; i < n; ++i) to[i * c + ch] = res[i];
                }
            }
            // Column pass.
            const size_t used = n * c;
            if (h == 1) {
                for (size_t l = 0; l < used; ++l) dst[x0 * c + l] = to_sample<T>(s.top[l]);
                continue;
            }
            correlate_strip(s.z.data(), lanes, ky.taps.data(), ky.taps.size(), s.out.data(), h);
            for (size_t y = 0; y < h; ++y) {
                float* o = &s.out[y * lanes];
                if (y < ky.reach_edge)
                    for (size_t l = 0; l < used; ++l) o[l] += s.top[l] * ky.tail[y];
                if (h - 1 - y < ky.reach_edge)
                    for (size_t l = 0; l < used; ++l) o[l] += s.bottom[l] * ky.tail[h - 1 - y];
                T* d = dst + y * stride + x0 * c;
                for (size_t l = 0; l < used; ++l) d[l] = to_sample<T>(o[l]);
            }
        }
    });
}

}  // namespace

int64_t gaussian_radius(double sigma) {
    const double r = std::ceil(2.0 * sigma);
    if (!(r < double(kMaxGaussianRadius))) return kMaxGaussianRadius;
    return std::max<int64_t>(1, int64_t(r));
}

void gaussian_blur_u8(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t channels,
                      double sigma, const CancelToken* cancel) {
    blur(src, dst, width, height, channels, sigma, cancel);
}

void gaussian_blur_u16(const uint16_t* src, uint16_t* dst, uint32_t width, uint32_t height, uint32_t channels,
                       double sigma) {
    blur(src, dst, width, height, channels, sigma);
}

void gaussian_blur_f32(const float* src, float* dst, uint32_t width, uint32_t height, uint32_t channels,
                       double sigma) {
    blur(src, dst, width, height, channels, sigma);
}

namespace {

template <class T>
Image blur_image(const Image& im, PixelLayout layout, double sigma) {
    const uint32_t w = width_of(im), h = height_of(im), c = uint32_t(channel_count(layout));
    const std::vector<uint8_t> bytes = raw_bytes(im);
    std::vector<T> src(size_t(w) * h * c), dst(src.size());
    std::memcpy(src.data(), bytes.data(), std::min(bytes.size(), src.size() * sizeof(T)));
    blur(src.data(), dst.data(), w, h, c, sigma);
    return from_raw(dst.data(), w, h, layout);
}

}  // namespace

Image gaussian_blur(const Image& im, double sigma) {
    if (!(sigma > 0)) return im;
    const PixelLayout layout = layout_of(im);
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return blur_image<uint8_t>(im, layout, sigma);
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return blur_image<uint16_t>(im, layout, sigma);
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return blur_image<float>(im, layout, sigma);
    }
    return im;
}

}  // namespace tarnwick::img
