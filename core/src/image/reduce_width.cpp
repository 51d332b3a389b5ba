#include "image/reduce_width.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Every floating-point step below must round as libvips' does, one operation at a time: the
// sample positions and the coefficient table decide which bytes come out. The build passes
// -ffp-contract=off for this file so that no multiply-add is fused.

namespace tarnwick::img::detail {
using vips::VError;
using vips::VImage;

namespace {

constexpr int kLobes = 3;
// libvips' fixed-point steps: 64 sub-pixel positions, coefficients scaled by 4096.
constexpr int kPositions = VIPS_TRANSFORM_SCALE;
constexpr int kShift = VIPS_INTERPOLATE_SHIFT;
constexpr int kScale = VIPS_INTERPOLATE_SCALE;
// libvips refuses masks longer than this; so do we (it reports the error).
constexpr int kMaxPoints = 2000;
// Pixels of edge copies kept left of the row, so that a position just left of the first
// pixel reads copies rather than memory before the row.
constexpr int kLeftMargin = 8;

int lanczos_points(double shrink) { return int(2 * std::rint(kLobes * shrink) + 1); }

// The normalised Lanczos-3 weights of `n` taps for a sample `x` (0 to 1) past the first one.
void lanczos_weights(double* c, double shrink, double x) {
    const int n = lanczos_points(shrink);
    const double half = x + n / 2.0 - 1;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        const double xp = (i - half) / shrink;
        double l;
        if (xp == 0.0)
            l = 1.0;
        else if (xp < -kLobes || xp > kLobes)
            l = 0.0;
        else
            l = double(kLobes) * std::sin(VIPS_PI * xp) * std::sin(VIPS_PI * xp / double(kLobes)) /
                (VIPS_PI * VIPS_PI * xp * xp);
        c[i] = l;
        sum += l;
    }
    for (int i = 0; i < n; i++) c[i] /= sum;
}

struct Reduce {
    VipsImage* in = nullptr;  // a reference of its own
    int bands = 0;
    bool vector = false;
    int in_width = 0;
    int width = 0;
    int points = 0;
    int groups = 0;  // taps in fours, the last padded with zero weights
    double hshrink = 0;
    double hoffset = 0;
    // Per sub-pixel position: the weights as libvips truncates them to integers...
    std::array<std::vector<int>, kPositions + 1> weights;
    // ...and the same weights laid out for the vector kernel: per group of four taps, 16
    // shorts (taps 0 and 1 of the group in the low half, 2 and 3 in the high half, each
    // pair repeated for the four bands a pixel may have).
    std::array<std::vector<int16_t>, kPositions + 1> lanes;

    ~Reduce() {
        if (in) g_object_unref(in);
    }
};

// One row of the input, with the copies of its first and last pixel libvips' edge extension
// puts around it: `row(k)` is input pixel clamp(k - left_pad).
struct PaddedRow {
    std::vector<uint8_t> bytes;
    int bands = 0;
    int left_pad = 0;
    int pixels = 0;  // counted from the margin's start

    // Embedded columns [first, last) from the input columns [src_left, src_right) at `src`,
    // which hold every input pixel those columns copy (clamped to the row's ends).
    void fill(const uint8_t* src, int src_left, int in_width, int first, int last) {
        const int b = bands;
        const int lo = first - left_pad, hi = last - left_pad;  // input columns, not yet clamped
        uint8_t* d = bytes.data() + size_t(first + kLeftMargin) * b;
        const uint8_t* first_pixel = src - size_t(src_left) * b;
        const uint8_t* last_pixel = src + size_t(in_width - 1 - src_left) * b;
        int c = lo;
        for (; c < std::min(hi, 0); c++, d += b) std::memcpy(d, first_pixel, size_t(b));
        if (const int end = std::min(hi, in_width); c < end) {
            std::memcpy(d, src + size_t(c - src_left) * b, size_t(end - c) * b);
            d += size_t(end - c) * b;
            c = end;
        }
        for (; c < hi; c++, d += b) std::memcpy(d, last_pixel, size_t(b));
    }
    // The first byte of embedded column `ix` (libvips' coordinates, edge copies included).
    const uint8_t* at(int ix) const { return bytes.data() + size_t(ix + kLeftMargin) * bands; }
};

// The fixed-point sum of one output pixel, as libvips' C loop computes it.
void reduce_pixel_scalar(uint8_t* out, const uint8_t* p, int bands, const int* c, int n) {
    for (int z = 0; z < bands; z++) {
        int sum = 0;
        for (int i = 0; i < n; i++) sum += c[i] * p[i * bands + z];
        sum = (sum + (kScale >> 1)) >> kShift;
        out[z] = uint8_t(std::clamp(sum, 0, 255));
    }
}

// Byte shuffle that spreads taps 0-1 (low half) and 2-3 (high half) of a group of four pixels
// into 16-bit lanes: lane 2c+j holds band c of tap j of its pair, zero past the last band.
__attribute__((target("avx2"))) __m256i pair_shuffle(int bands) {
    alignas(32) int8_t control[32];
    for (int half = 0; half < 2; half++)
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 2; j++) {
                const int lane = half * 8 + 2 * c + j;
                const int tap = 2 * half + j;
                control[2 * lane] = c < bands ? int8_t(tap * bands + c) : int8_t(-128);
                control[2 * lane + 1] = int8_t(-128);
            }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(control));
}

// One row with AVX2: per output pixel, a 16-byte load per four taps, spread into 16-bit
// lanes, multiplied by the weights and summed pairwise (pmaddwd); the two halves are added,
// rounded and shifted as libvips does, and packed with saturation, which is its clip to 0-255.
template <int Bands>
__attribute__((target("avx2"))) void reduce_row_avx2(const Reduce& r, const PaddedRow& row, uint8_t* q,
                                                     const int* ix, const int* tx, int count) {
    const __m256i shuffle = pair_shuffle(Bands);
    const __m128i round = _mm_set1_epi32(kScale >> 1);
    const int groups = r.groups;
    for (int x = 0; x < count; x++) {
        const uint8_t* p = row.at(ix[x]);
        const int16_t* w = r.lanes[size_t(tx[x])].data();
        __m256i acc = _mm256_setzero_si256();
        for (int g = 0; g < groups; g++) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * g * Bands));
            const __m256i spread = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(px), shuffle);
            const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(spread, weights));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kShift);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
        const uint32_t pixel = uint32_t(_mm_cvtsi128_si32(packed));
        std::memcpy(q + size_t(x) * Bands, &pixel, Bands);
    }
}

__attribute__((target("avx2"))) void reduce_row_vector(const Reduce& r, const PaddedRow& row, uint8_t* q,
                                                       const int* ix, const int* tx, int count) {
    switch (r.bands) {
        case 1: return reduce_row_avx2<1>(r, row, q, ix, tx, count);
        case 2: return reduce_row_avx2<2>(r, row, q, ix, tx, count);
        case 3: return reduce_row_avx2<3>(r, row, q, ix, tx, count);
        default: return reduce_row_avx2<4>(r, row, q, ix, tx, count);
    }
}

void reduce_row_scalar(const Reduce& r, const PaddedRow& row, uint8_t* q, const int* ix, const int* tx, int count) {
    for (int x = 0; x < count; x++)
        reduce_pixel_scalar(q + size_t(x) * r.bands, row.at(ix[x]), r.bands, r.weights[size_t(tx[x])].data(),
                            r.points);
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

int generate(VipsRegion* out, void* seq, void* /*in*/, void* b, gboolean* /*stop*/) {
    auto* ir = static_cast<VipsRegion*>(seq);
    const Reduce& r = *static_cast<const Reduce*>(b);
    const VipsRect& area = out->valid;

    // The sample positions exactly as libvips steps them, from the region's left edge.
    thread_local std::vector<int> ix, tx;
    ix.resize(size_t(area.width));
    tx.resize(size_t(area.width));
    double X = (area.left + 0.5) * r.hshrink - 0.5 - r.hoffset;
    for (int x = 0; x < area.width; x++) {
        ix[size_t(x)] = int(X);
        const int sx = int(X * kPositions * 2);
        const int six = sx & (kPositions * 2 - 1);
        tx[size_t(x)] = (six + 1) >> 1;
        X += r.hshrink;
    }

    thread_local PaddedRow row;
    row.bands = r.bands;
    row.left_pad = int(std::ceil(r.points / 2.0)) - 1;
    // Room for the last position's taps rounded up to a group; the 16 bytes after the row
    // let the last group's load read past its four pixels.
    row.pixels = kLeftMargin + r.in_width + r.points + 4 * r.groups + 8;
    row.bytes.resize(size_t(row.pixels) * r.bands + 16);
    // Positions come from the planning above and stay inside the row; one outside would
    // read past the buffer, so it fails the image rather than guess.
    for (int x = 0; x < area.width; x++) {
        const int first = ix[size_t(x)];
        if (first < -kLeftMargin || first + kLeftMargin + 4 * r.groups > row.pixels) {
            vips_error("tarnwick", "horizontal reduce: sample %d outside the row", first);
            return -1;
        }
    }

    // Only the input columns this area reads, as libvips' reducer asks for them: a consumer
    // that works in tiles (a paste onto a canvas) then costs no more than one in strips,
    // where asking for whole rows would make every tile recompute the rows above it.
    const int first = ix.front(), last = ix.back() + 4 * r.groups;  // embedded columns read
    const int src_left = std::clamp(first - row.left_pad, 0, r.in_width - 1);
    const int src_right = std::clamp(last - 1 - row.left_pad, 0, r.in_width - 1) + 1;
    VipsRect src{src_left, area.top, src_right - src_left, area.height};
    if (vips_region_prepare(ir, &src)) return -1;

    for (int y = 0; y < area.height; y++) {
        const auto* src_row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(ir, src_left, area.top + y));
        row.fill(src_row, src_left, r.in_width, first, last);
        auto* q = reinterpret_cast<uint8_t*>(VIPS_REGION_ADDR(out, area.left, area.top + y));
        if (r.vector)
            reduce_row_vector(r, row, q, ix.data(), tx.data(), area.width);
        else
            reduce_row_scalar(r, row, q, ix.data(), tx.data(), area.width);
    }
    return 0;
}

}  // namespace

std::optional<VImage> lanczos3_reduce_width(const VImage& in_image, double hshrink, ReduceCode code) {
    VipsImage* in = in_image.get_image();
    if (!in || in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE || in->Bands < 1 || in->Bands > 4)
        return std::nullopt;
    if (!(hshrink > 1.0)) return std::nullopt;

    // libvips' planning steps, in its order and arithmetic.
    const int width = int(double(in->Xsize) / hshrink + 0.5);
    if (width <= 0) return std::nullopt;
    const double extra_pixels = width * hshrink - in->Xsize;
    const int int_hshrink = std::max(1, int(std::floor(double(in->Xsize) / width / 2.0)));
    if (int_hshrink > 1) return std::nullopt;  // libvips box-shrinks first; left to it
    const int points = lanczos_points(hshrink);
    if (points > kMaxPoints) return std::nullopt;

    auto r = std::make_unique<Reduce>();
    r->bands = in->Bands;
    r->vector = code == ReduceCode::Best && have_avx2();
    r->in_width = in->Xsize;
    r->width = width;
    r->points = points;
    r->groups = (points + 3) / 4;
    r->hshrink = hshrink;
    r->hoffset = (1 + extra_pixels) / 2.0 - 1;
    std::vector<double> c(static_cast<size_t>(points));
    for (int x = 0; x < kPositions + 1; x++) {
        lanczos_weights(c.data(), hshrink, double(float(x) / kPositions));
        auto& w = r->weights[size_t(x)];
        w.resize(size_t(points));
        for (int i = 0; i < points; i++) w[size_t(i)] = int(c[size_t(i)] * kScale);
        auto& l = r->lanes[size_t(x)];
        l.assign(size_t(16 * r->groups), 0);
        for (int i = 0; i < points; i++) {
            const int g = i / 4, tap = i % 4, half = tap / 2, j = tap % 2;
            for (int band = 0; band < 4; band++) l[size_t(16 * g + 8 * half + 2 * band + j)] = int16_t(w[size_t(i)]);
        }
    }
    // The vector kernel multiplies in 16 bits; a weight that does not fit (never for these
    // shrink factors, whose weights stay within -1..1 of the scale) goes to libvips.
    for (const auto& w : r->weights)
        for (const int v : w)
            if (v < INT16_MIN || v > INT16_MAX) return std::nullopt;

    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr)) {
        g_object_unref(out);
        throw VError();
    }
    out->Xsize = width;
    g_object_ref(in);
    r->in = in;
    Reduce* state = r.release();
    // The state (and its hold on the input) lives as long as the output image.
    g_object_set_data_full(G_OBJECT(out), "tarnwick-reduce-width", state,
                           [](gpointer p) { delete static_cast<Reduce*>(p); });
    if (vips_image_generate(out, vips_start_one, generate, vips_stop_one, in, state)) {
        g_object_unref(out);
        throw VError();
    }
    return VImage(out, vips::STEAL);
}

std::optional<VImage> lanczos3_downsize(const VImage& im, double hscale, double vscale) {
    if (hscale >= 1.0 || vscale > 1.0) return std::nullopt;
    if (im.format() != VIPS_FORMAT_UCHAR || im.get_image()->Coding != VIPS_CODING_NONE || im.bands() > 4)
        return std::nullopt;
    // libvips' resize keeps at least one pixel on each side the same way.
    hscale = std::max(hscale, 1.0 / im.width());
    vscale = std::max(vscale, 1.0 / im.height());
    VImage t = im;
    if (vscale < 1.0)
        t = t.reducev(1.0 / vscale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0));
    if (auto reduced = lanczos3_reduce_width(t, 1.0 / hscale)) return reduced;
    return t.reduceh(1.0 / hscale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0));
}

}  // namespace tarnwick::img::detail
