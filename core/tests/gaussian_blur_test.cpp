// The Gaussian blur against a plain per-pixel reference: every tap of the full kernel
// summed in double precision with clamped (repeated) edges, rows then columns.

#include "tarnwick/image/gaussian_blur.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "tarnwick/image/image_ops.hpp"

using namespace tarnwick;

namespace {

// Rows then columns with the full kernel of radius ceil(2 sigma) (at least 1), double
// precision, unrounded.
std::vector<double> reference_blur(const std::vector<double>& in, int w, int h, int c, double sigma) {
    // The floor of 1 keeps a neighbour on each side even for tiny sigmas: 0.2 gives ceil(0.4) = 1,
    // so 3 taps, while 2.56 gives ceil(5.12) = 6, so 13 taps.
    const int r = std::max(1, int(std::ceil(2.0 * sigma)));
    std::vector<double> k(size_t(2 * r + 1));
    double sum = 0;
    // Offset i is stored at i + r, so the centre tap sits at index r. The sum collects the weights
    // as they are stored, and dividing by it below makes them add up to 1, which leaves flat areas
    // unchanged.
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-double(i) * i / (2 * sigma * sigma));
    for (double& v : k) v /= sum;
    // Here hi is the last valid index, not the size. At x = 1 with offset -3 the position -2
    // becomes 0, and in a picture 5 wide position 6 becomes 4.
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    std::vector<double> mid(in.size()), out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                double a = 0;
                // The column is clamped before it is combined with the row and multiplied by c, so
                // a tap beyond the edge stays in its own row and channel instead of running into
                // the next row.
                for (int i = -r; i <= r; ++i) a += k[size_t(i + r)] * in[size_t((y * w + clamp(x + i, w - 1)) * c + ch)];
                mid[size_t((y * w + x) * c + ch)] = a;
            }
    // The column pass reads mid, and its taps reach rows below y, so the row pass must have
    // finished the whole picture first.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                double a = 0;
                for (int i = -r; i <= r; ++i) a += k[size_t(i + r)] * mid[size_t((clamp(y + i, h - 1) * w + x) * c + ch)];
                out[size_t((y * w + x) * c + ch)] = a;
            }
    return out;
}

// Random samples over the type's range, with a hard step across the middle so that the
// edges of the kernel matter.
template <class T>
std::vector<T> sample_image(int w, int h, int c, unsigned seed) {
    std::mt19937 rng(seed);
    // Floats are drawn over 0 to 1, integers up to the largest value of the type, so overflow near
    // the top of the range would show.
    const double hi = std::is_same_v<T, float> ? 1.0 : double(std::numeric_limits<T>::max());
    std::uniform_real_distribution<double> d(0.0, hi);
    std::vector<T> v(size_t(w) * h * c);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                // For 8-bit samples the left half lies in 0 to 63.75 and the right half in 191.25
                // to 255. With w = 1, w / 2 is 0, so the single column is bright.
                double s = x < w / 2 ? d(rng) * 0.25 : hi - d(rng) * 0.25;
                v[size_t((y * w + x) * c + ch)] = std::is_same_v<T, float> ? T(s) : T(std::lround(s));
            }
    return v;
}

template <class T>
void blur_raw(const T* src, T* dst, int w, int h, int c, double sigma) {
    // The choice is made at compile time because the branches not taken would not compile: a
    // uint8_t pointer does not convert to the pointers the other two functions take.
    if constexpr (std::is_same_v<T, uint8_t>) img::gaussian_blur_u8(src, dst, w, h, c, sigma);
    else if constexpr (std::is_same_v<T, uint16_t>) img::gaussian_blur_u16(src, dst, w, h, c, sigma);
    else img::gaussian_blur_f32(src, dst, w, h, c, sigma);
}

struct Shape {
    int w, h, c;
};
const Shape kShapes[] = {{1, 1, 3}, {1, 9, 1}, {9, 1, 4}, {2, 2, 2}, {3, 5, 3}, {37, 23, 4}, {70, 9, 1}, {5, 66, 3}};
// Sigma 40 already has radius 80, more than the longest side in kShapes (70), so from there on
// each pixel has taps clamped at both ends of its row and column.
const double kSigmas[] = {0.2, 0.8, 1.2, 2.56, 7.0, 40.0, 1000.0};

// Largest difference from the reference, in sample units (integers: after rounding).
template <class T>
double worst_difference(const Shape& s, double sigma, unsigned seed) {
    const auto src = sample_image<T>(s.w, s.h, s.c, seed);
    std::vector<T> got(src.size());
    blur_raw(src.data(), got.data(), s.w, s.h, s.c, sigma);
    // Widening to double is exact for all three sample types, so the reference starts from the
    // same values as the blur under test.
    const auto want = reference_blur(std::vector<double>(src.begin(), src.end()), s.w, s.h, s.c, sigma);
    double worst = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        // In the default rounding mode nearbyint sends ties to the even neighbour, 2.5 to 2. A
        // blur that rounds halves up is then one off, which the integer tolerance accepts.
        const double expected = std::is_same_v<T, float> ? want[i] : std::nearbyint(want[i]);
        worst = std::max(worst, std::abs(double(got[i]) - expected));
    }
    return worst;
}

}  // namespace

TEST(GaussianBlur, MatchesTheFullKernelReference) {
    // Incremented before each use, so each shape, sigma and sample type gets its own image, and
    // the same one on the next run.
    unsigned seed = 1;
    for (const Shape& s : kShapes)
        for (double sigma : kSigmas) {
            SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << "x" << s.c << " sigma " << sigma);
            // Float sums in another order than the reference's: a sample that lies within
            // a rounding error of .5 may land on the other integer.
            EXPECT_LE(worst_difference<uint8_t>(s, sigma, ++seed), 1.0);
            EXPECT_LE(worst_difference<uint16_t>(s, sigma, ++seed), 1.0);
            EXPECT_LE(worst_difference<float>(s, sigma, ++seed), 2e-6);
        }
}

TEST(GaussianBlur, RadiusAndDegenerateSigmas) {
    EXPECT_EQ(img::gaussian_radius(0.2), 1);
    EXPECT_EQ(img::gaussian_radius(0.8), 2);
    EXPECT_EQ(img::gaussian_radius(1000.0), 2000);
    // Doubling 1e300 gives a finite value far outside the range of int, so the cap has to apply
    // before the conversion to an integer.
    EXPECT_EQ(img::gaussian_radius(1e300), img::kMaxGaussianRadius);
    EXPECT_EQ(img::gaussian_radius(std::numeric_limits<double>::infinity()), img::kMaxGaussianRadius);

    const auto src = sample_image<uint8_t>(6, 4, 3, 7);
    std::vector<uint8_t> out(src.size());
    // A sigma of zero, a negative one and NaN all describe no usable kernel; the picture must come
    // out unchanged.
    for (double sigma : {0.0, -1.0, std::nan("")}) {
        blur_raw(src.data(), out.data(), 6, 4, 3, sigma);
        EXPECT_EQ(out, src) << sigma;
    }
    // Without bound, the kernel flattens and every tap beyond the picture lands on an edge:
    // each sample tends to the mean of the four corners of its channel.
    std::vector<float> corners(4 * 3 * 1, 0.0f), blurred(corners.size());
    corners[0] = 1.0f;  // top-left corner only
    // Along the top row about half the taps clamp to the bright left end, giving 0.5; the column
    // pass halves that again, to 0.25 in all twelve pixels.
    img::gaussian_blur_f32(corners.data(), blurred.data(), 4, 3, 1, std::numeric_limits<double>::infinity());
    for (float v : blurred) EXPECT_NEAR(v, 0.25f, 1e-5f);
}

TEST(GaussianBlur, EveryLayoutOfTheImageType) {
    struct Case {
        img::PixelLayout layout;
        // It also selects the sample type below: a value under 1 marks the float layouts.
        double tolerance;  // in the layout's sample units
    };
    const Case cases[] = {
        {img::PixelLayout::L8, 1},       {img::PixelLayout::La8, 1},      {img::PixelLayout::Rgb8, 1},
        {img::PixelLayout::Rgba8, 1},    {img::PixelLayout::L16, 1},      {img::PixelLayout::La16, 1},
        {img::PixelLayout::Rgb16, 1},    {img::PixelLayout::Rgba16, 1},   {img::PixelLayout::Rgb32F, 2e-6},
        {img::PixelLayout::Rgba32F, 2e-6},
    };
    const int w = 19, h = 11;
    for (const auto& cs : cases) {
        SCOPED_TRACE(std::string(img::layout_name(cs.layout)));
        const int c = img::channel_count(cs.layout);
        // The comparison relies on the enum listing the 8-bit layouts up to Rgba8 ahead of the
        // 16-bit ones; reordering it would give the wrong range here.
        const double hi = cs.tolerance < 1 ? 1.0 : (cs.layout <= img::PixelLayout::Rgba8 ? 255.0 : 65535.0);
        std::vector<double> values(size_t(w) * h * c);
        // As 997 is prime, the remainders do not repeat within an image (at most 836 samples). For
        // 8 bits, i = 1 gives 940, then 940 / 996 * 255 = 240.66, stored as 241.
        for (size_t i = 0; i < values.size(); ++i) values[i] = std::round(double((i * 7919) % 997) / 996.0 * hi);
        if (cs.tolerance < 1)
            for (double& v : values) v = double(float(v / hi));
        std::vector<uint8_t> bytes;
        // Appends the sample's bytes in the machine's own order, the same order in which they are
        // read back with memcpy below.
        auto put = [&](auto sample) {
            const auto* p = reinterpret_cast<const uint8_t*>(&sample);
            bytes.insert(bytes.end(), p, p + sizeof sample);
        };
        for (double v : values) {
            if (cs.tolerance < 1) put(float(v));
            else if (hi > 255) put(uint16_t(v));
            else put(uint8_t(v));
        }
        const img::Image in = img::from_raw(bytes.data(), w, h, cs.layout);
        const img::Image out = img::gaussian_blur(in, 2.5);
        EXPECT_EQ(img::layout_of(out), cs.layout);
        const std::vector<uint8_t> got = img::raw_bytes(out);
        // The loop below indexes got by sample number times sample size, so a shorter result must
        // stop the test here.
        ASSERT_EQ(got.size(), bytes.size());
        const auto want = reference_blur(values, w, h, c, 2.5);
        double worst = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            double g;
            if (cs.tolerance < 1) {
                float f;
                std::memcpy(&f, &got[i * 4], 4);
                g = f;
            } else if (hi > 255) {
                uint16_t u;
                std::memcpy(&u, &got[i * 2], 2);
                g = u;
            } else {
                g = got[i];
            }
            const double e = cs.tolerance < 1 ? want[i] : std::nearbyint(want[i]);
            worst = std::max(worst, std::abs(g - e));
        }
        EXPECT_LE(worst, cs.tolerance);
    }
}
