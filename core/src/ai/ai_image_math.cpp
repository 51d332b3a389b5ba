/*
 * Does the arithmetic around the AI models: reads overrides from text, plans overlapping tiles and
 * checks their memory, converts pixels to tensors and back, and applies the sharpening, text and
 * mask passes. For tiled work, plan_tiles gives the origins, tile_to_tensor and tensor_to_tile
 * convert on the way in and out, and TileAccumulator sums weighted pixels until they are divided
 * by their weights. Tiles must reach it from top to bottom, because finished rows leave its band.
 * Passes that take a cancel token look at it between groups of rows and stop early once it is
 * raised.
 */
#include "ai/ai_image_math.hpp"

#include "tarnwick/image/gaussian_blur.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/base/text.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnwick::aimath {

// ---------------------------------------------------------------------------------------
// Environment values

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns either a size or a warning, never both. Outer white space and one leading plus are
// accepted, so ' +512 ' gives 512, while '++512', '-512' and '512px' fail the digit test.
TileSizeParse parse_tile_size_override(std::string_view raw) {
    TileSizeParse out;
    std::string_view t = raw;
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint32_t value = 0;
    bool parsed = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (parsed) {
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // A number too big for 32 bits, such as 4294967296, fails here and is reported as not
        // parseable, not as out of range.
        parsed = ec == std::errc() && ptr == t.data() + t.size();
    }
    if (!parsed) {
        out.warning = fmt::format("AI: Ignoring TARNWICK_TILE_SIZE='{}' (must parse to integer)", raw);
        return out;
    }
    // Both limits are themselves valid sizes.
    if (value < 256 || value > 4096) {
        out.warning = fmt::format("AI: Ignoring TARNWICK_TILE_SIZE={} (valid range is 256..4096)", value);
        return out;
    }
    out.size = value;
    return out;
}

MemoryBudgetParse parse_memory_budget_override(std::string_view raw) {
    MemoryBudgetParse out;
    std::string_view t = raw;
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t value = 0;
    bool parsed = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (parsed) {
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // Zero is refused together with unreadable text. There is no upper limit other than what
        // 64 bits can hold.
        parsed = ec == std::errc() && ptr == t.data() + t.size() && value > 0;
    }
    if (!parsed) {
        out.warning = fmt::format(
            "AI: Ignoring TARNWICK_MAX_MEMORY_MB='{}' (must be a whole number of megabytes above 0)", raw);
        return out;
    }
    out.mb = value;
    return out;
}

// An unset variable and one that does not parse both give the fallback, without any message.
float env_float_or(const char* name, float fallback) {
    auto text = env_text(name);
    if (!text) return fallback;
    auto v = parse_f32(*text);
    return v.ok() ? *v : fallback;
}

// ---------------------------------------------------------------------------------------
// Tile planning

std::vector<uint32_t> smaller_tile_sizes(uint32_t size) {
    std::vector<uint32_t> out;
    for (uint32_t s : kTileLadder)
        if (s < size) out.push_back(s);
    return out;
}

// Picks the tile by picture area in millions of pixels, each limit included: 4000x3000 is 12 and
// gives 1536, while exactly 1000x1000 still gives 512.
uint32_t base_tile_size(uint32_t w, uint32_t h) {
    const double mp = double(w) * double(h) / 1000000.0;
    if (mp <= 1.0) return 512;
    if (mp <= 4.0) return 768;
    if (mp <= 8.0) return 1024;
    if (mp <= 16.0) return 1536;
    return 2048;
}

// No value at all means no limit, which is the case above 12288. Unknown memory is different: it
// is capped at 512, the same as a card with 8192.
std::optional<uint32_t> vram_tile_cap(std::optional<uint64_t> vram) {
    if (!vram) return 512;
    if (*vram <= 4096) return 320;
    if (*vram <= 6144) return 384;
    if (*vram <= 8192) return 512;
    if (*vram <= 10240) return 640;
    if (*vram <= 12288) return 768;
    return std::nullopt;
}

TileChoice choose_tile(uint32_t w, uint32_t h, bool cpu_provider, std::optional<uint64_t> vram) {
    TileChoice c;
    c.base = base_tile_size(w, h);
    c.size = c.base;
    c.capped = false;
    if (!cpu_provider) {
        // The cap can only lower the size. A 12-megapixel picture with vram 8192 goes from 1536 to
        // 512 and is marked as capped; a 1-megapixel one with vram 10240 keeps its 512, since the
        // cap of 640 is larger.
        if (auto cap = vram_tile_cap(vram); cap && *cap < c.base) {
            c.size = *cap;
            c.capped = true;
        }
    }
    return c;
}

// Cancellation is recognised by its text, case included, so the functions that return
// Error("Cancelled") must keep that word.
bool is_cancelled_error(const Error& error) {
    return error.message().find("Cancelled") != std::string::npos;
}

bool is_out_of_memory_error(const Error& error) {
    std::string text = error.full();
    // The text is lowered once and the marks are written in lower case; a mark with a capital
    // letter would never match. The lambda takes unsigned char because tolower is undefined for
    // negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static constexpr const char* kMarks[] = {
        "out of memory",       "outofmemory", "e_outofmemory", "resource exhausted",
        "failed to allocate",  "insufficient memory", "cuda_error_out_of_memory",
        "std::bad_alloc",      "bad alloc",   "alloc failed"};
    for (const char* m : kMarks)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

std::string tile_retry_line(uint32_t size, size_t attempt, size_t attempts) {
    return fmt::format("AI: Retrying upscale with smaller tile size {}px (attempt {}/{})", size, attempt,
                       attempts);
}

std::string tile_memory_pressure_line(uint32_t size, const Error& error) {
    return fmt::format(
        "AI: Tile size {}px failed due to memory pressure; trying next smaller tile. error={}", size,
        error.full());
}

// Above 128 px neighbouring tiles share 64 px, so 512 advances by 448. Smaller sizes use a fixed
// step of 64.
uint32_t tile_step(uint32_t size) { return size > 128 ? std::max<uint32_t>(size - 64, 64) : 64; }

// Counts the first tile plus the steps needed to cover the rest: 1000 px with size 512 and step
// 448 gives ceil(488 / 448) + 1 = 3.
uint32_t tile_count_f32(uint32_t extent, uint32_t size, uint32_t step) {
    float q = std::ceil((float(extent) - float(size)) / float(step));
    // A picture smaller than the tile gives a negative quotient, which must become 0 before the
    // cast to unsigned; one tile is then left.
    if (!(q > 0.0f)) q = 0.0f;
    return uint32_t(q) + 1;
}

// The same count in double precision, which holds any 32-bit extent exactly, whereas float is
// exact for all whole numbers only up to 16777216.
uint64_t tile_count_f64(uint32_t extent, uint32_t size, uint32_t step) {
    double q = std::ceil((double(extent) - double(size)) / double(step));
    if (!(q > 0.0)) q = 0.0;
    return uint64_t(q) + 1;
}

// Origins along one axis: 0, step, 2*step, ... until one reaches the far edge; an origin
// that would run past the edge is moved back so the tile ends there.
static std::vector<uint32_t> axis_origins(uint32_t extent, uint32_t size, uint32_t step) {
    std::vector<uint32_t> out;
    // Kept in 64 bits so that position plus size cannot wrap for extents near the 32-bit limit.
    for (uint64_t nominal = 0;; nominal += step) {
        uint64_t origin = nominal;
        // For 1000 px, size 512 and step 448 the nominal origins are 0, 448 and 896. The last
        // would end at 1408, so it moves back to 488 and overlaps its neighbour more. A picture
        // smaller than the tile starts at 0.
        if (nominal + size > extent) origin = extent > size ? extent - size : 0;
        out.push_back(uint32_t(origin));
        if (nominal + size >= extent) break;
    }
    return out;
}

TilePlan plan_tiles(uint32_t w, uint32_t h, uint32_t size) {
    TilePlan p;
    p.size = size;
    p.step = tile_step(size);
    // These counts come from the single-precision formula, while the tiles themselves follow
    // axis_origins.
    p.nx = tile_count_f32(w, size, p.step);
    p.ny = tile_count_f32(h, size, p.step);
    const auto xs = axis_origins(w, size, p.step);
    const auto ys = axis_origins(h, size, p.step);
    p.tiles.reserve(xs.size() * ys.size());
    // Tiles are listed row by row from the top, the order TileAccumulator depends on. Their sizes
    // are cut to the picture, so a 300 px wide one planned with 512 gets a single column of 300.
    for (uint32_t y0 : ys)
        for (uint32_t x0 : xs)
            p.tiles.push_back({x0, y0, std::min(size, w - x0), std::min(size, h - y0)});
    return p;
}

std::optional<uint64_t> accumulation_bytes(uint32_t w, uint32_t h) {
    // Four float planes, three colours and the weight, take 16 bytes per output pixel. The product
    // is formed in 128 bits so that an excess over 64 bits is noticed instead of wrapping.
    const unsigned __int128 b = (unsigned __int128)w * kModelScale * h * kModelScale * 16u;
    if (b > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    return uint64_t(b);
}

// Estimates the buffers of a whole-picture upscale before any are allocated. With factor 2 the
// sides are halved first, though never below 1, so the model's own enlargement is applied to the
// smaller picture.
Status check_upscale_memory(uint32_t w, uint32_t h, uint32_t factor, std::optional<uint64_t> max_memory_mb) {
    const uint32_t ew = factor == 2 ? std::max<uint32_t>(w / 2, 1) : w;
    const uint32_t eh = factor == 2 ? std::max<uint32_t>(h / 2, 1) : h;
    const uint64_t ow = uint64_t(ew) * kModelScale, oh = uint64_t(eh) * kModelScale;
    const auto acc = accumulation_bytes(ew, eh);
    // The finished RGB picture adds 3 bytes to the 16 per pixel, so an output of 4000x4000 needs
    // 304,000,000 bytes. When the planes alone do not fit 64 bits, the largest 128-bit value
    // stands for the need.
    const unsigned __int128 need = acc ? (unsigned __int128)(*acc) + (unsigned __int128)ow * oh * 3 : ~(unsigned __int128)0;
    const bool too_wide = ow > kMaxImageSide || oh > kMaxImageSide;
    const bool too_big = !acc || need > std::numeric_limits<size_t>::max() / 2;
    const bool over_budget = max_memory_mb && need > (unsigned __int128)(*max_memory_mb) * 1048576u;
    if (!too_wide && !too_big && !over_budget) return {};
    std::string limit = max_memory_mb
                            ? fmt::format("the memory limit of {}MB (set by TARNWICK_MAX_MEMORY_MB)", *max_memory_mb)
                            : std::string("the address space");
    // The side limit replaces the memory text, since a larger budget would not help a picture that
    // is too wide.
    if (too_wide) limit = fmt::format("{} pixels per side", kMaxImageSide);
    // The need may exceed 64 bits, so it is limited before the cast; a plain cast would report a
    // small, wrong number.
    const uint64_t need_mb = need > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                        : whole_mb(uint64_t(need));
    return Error(fmt::format("Image too large to upscale: {}x{} -> {}x{} needs {}MB of buffers, beyond {}", w, h,
                             ow, oh, need_mb, limit));
}

TileAccumulator::TileAccumulator(uint32_t out_w, uint32_t out_h, uint32_t band_rows)
    : w_(out_w), h_(out_h), band_rows_(std::min(out_h, band_rows)) {
    // The size check runs in 128 bits and before any allocation. An empty picture, an empty band
    // or an excessive size leaves the planes null.
    const unsigned __int128 n = (unsigned __int128)out_w * band_rows_;
    if (n == 0 || n > std::numeric_limits<size_t>::max() / sizeof(float)) return;
    // calloc hands out zeroed pages without touching them first.
    for (float*& p : planes_) {
        p = static_cast<float*>(std::calloc(size_t(n), sizeof(float)));
        if (!p) {
            // A partial set is of no use, so planes already obtained are given back at once.
            release();
            return;
        }
    }
}

TileAccumulator::~TileAccumulator() { release(); }

void TileAccumulator::release() {
    for (float*& p : planes_) {
        std::free(p);
        // Cleared because finish releases early and the destructor calls this again; freeing a
        // null pointer does nothing.
        p = nullptr;
    }
    out_ = Image8();
}

namespace {
// Weighted mean of one pixel, limited to 0..255 and truncated; black without weight.
inline void mean_pixel(float r, float g, float b, float w, uint8_t* dst) {
    // The negated test also catches a NaN weight, and it comes before the divisions so that none
    // is by zero.
    if (!(w > 0.0f)) {
        dst[0] = dst[1] = dst[2] = 0;
        return;
    }
    dst[0] = uint8_t(std::clamp(r / w, 0.0f, 255.0f));
    dst[1] = uint8_t(std::clamp(g / w, 0.0f, 255.0f));
    dst[2] = uint8_t(std::clamp(b / w, 0.0f, 255.0f));
}

constexpr uint32_t kCompositeStride = 256;  // rows between two looks at the cancel token
}  // namespace

// Finishes the output rows above `row` and moves the band down to start there. It returns false
// only when the result buffer cannot be allocated. The rows it passes are final: no later tile can
// add to them.
bool TileAccumulator::flush_to(uint64_t row) {
    row = std::min<uint64_t>(row, h_);
    if (row <= top_) return true;
    // The result is allocated at the first move, so a picture that fits in one band does not pay
    // for it beside the planes.
    if (out_.empty()) {
        try {
            out_ = Image8(w_, h_, 3);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const size_t done = size_t(row - top_);  // band rows finished now
    // A jump may pass more rows than the band holds. Those that were never in the band stay black,
    // because the result starts zeroed.
    const size_t finished = std::min<size_t>(done, band_rows_) * w_;
    uint8_t* dst = out_.at(0, uint32_t(top_));
    for (size_t i = 0; i < finished; ++i, dst += 3)
        mean_pixel(planes_[0][i], planes_[1][i], planes_[2][i], planes_[3][i], dst);
    // The rows still open move to the top of the band; the rows freed below start at zero.
    const size_t kept = done < band_rows_ ? (band_rows_ - done) * size_t(w_) : 0;
    const size_t whole = size_t(band_rows_) * w_;
    for (float* p : planes_) {
        // With a band of 100 rows and 30 finished, 70 rows move up by 30. Source and destination
        // overlap, so memcpy would not do.
        if (kept) std::memmove(p, p + (whole - kept), kept * sizeof(float));
        // Later tiles add to these rows, so old sums left here would bleed into the rows further
        // down.
        std::memset(p + kept, 0, (whole - kept) * sizeof(float));
    }
    top_ = row;
    return true;
}

// Adds one tile's pixels at output position (ox, oy), weighted by distance from its edges. oy must
// not lie above the band's top, since row offsets are counted from there. False means that the
// result could not be allocated.
bool TileAccumulator::add(const Image8& tile, uint64_t ox, uint64_t oy) {
    // Without planes the tile is dropped and true returned; the missing buffer is reported by
    // finish.
    if (!ok() || tile.channels < 3) return true;
    if (ox >= w_ || oy >= h_) return true;
    // The band moves down only when the tile's rows would pass its bottom.
    if (oy > top_ && oy + std::min<uint64_t>(tile.height, h_ - oy) > top_ + band_rows_ && !flush_to(oy)) return false;
    float* r = planes_[0];
    float* g = planes_[1];
    float* b = planes_[2];
    float* wt = planes_[3];
    const uint32_t cols = uint32_t(std::min<uint64_t>(tile.width, w_ - ox));
    // Rows beyond the band cannot be held: the caller's band is sized for its tiles.
    const uint32_t rows = uint32_t(std::min<uint64_t>({tile.height, h_ - oy, top_ + band_rows_ - oy}));
    std::vector<float> colw(cols);
    // The weight follows the tile's full width even when columns are cut off at the picture's
    // edge, so clipping does not change the ramp of those that remain. It is worked out once per
    // column and reused in each row.
    for (uint32_t i = 0; i < cols; ++i) colw[i] = feather_weight(i, tile.width);
    for (uint32_t j = 0; j < rows; ++j) {
        const float rw = feather_weight(j, tile.height);
        const uint8_t* src = tile.at(0, j);
        const size_t base = size_t(oy - top_ + j) * w_ + ox;
        for (uint32_t i = 0; i < cols; ++i) {
            const float wgt = colw[i] * rw;
            const uint8_t* p = src + size_t(i) * tile.channels;
            // Weights need not add up to 1, because mean_pixel divides by their sum: 100 with
            // weight 1 and 200 with weight 3 give 700 / 4 = 175.
            r[base + i] += float(p[0]) * wgt;
            g[base + i] += float(p[1]) * wgt;
            b[base + i] += float(p[2]) * wgt;
            wt[base + i] += wgt;
        }
    }
    return true;
}

// Ends the accumulation and hands over the picture. The planes are released on success,
// cancellation and failed allocation alike, so the accumulator cannot be used for more tiles
// afterwards.
Result<Image8> TileAccumulator::finish(const CancelToken* cancel) {
    const Error no_buffer("Failed to create composited output image buffer");
    if (!ok()) return no_buffer;
    // Either rows have already moved to the result, or the band ends above the picture's bottom;
    // in both cases the planes do not hold the whole picture.
    if (!out_.empty() || top_ + band_rows_ < h_) {
        // Banded: the rows the band still holds are finished into the result where they lie.
        if (out_.empty()) {
            try {
                out_ = Image8(w_, h_, 3);
            } catch (const std::bad_alloc&) {
                release();
                return no_buffer;
            }
        }
        // The band may reach past the bottom after its last move, so only rows still inside the
        // picture are written.
        const uint32_t rows = uint32_t(std::min<uint64_t>(band_rows_, h_ - top_));
        for (uint32_t j = 0; j < rows; ++j) {
            if (j % kCompositeStride == 0 && is_cancelled(cancel)) {
                release();
                return Error("Cancelled");
            }
            const size_t row = size_t(j) * w_;
            uint8_t* dst = out_.at(0, uint32_t(top_ + j));
            for (size_t i = row; i < row + w_; ++i, dst += 3)
                mean_pixel(planes_[0][i], planes_[1][i], planes_[2][i], planes_[3][i], dst);
        }
        Image8 out = std::move(out_);
        release();
        return out;
    }
    // The whole picture in one band: the result is built in the red plane's own memory,
    // after the other planes are gone, so it never coexists with all four. Pixel i's three
    // bytes land at 3i..3i+2 of the red plane, below the float at 4i that is read for it
    // and those of every later pixel: nothing is overwritten before use.
    const size_t plane = size_t(w_) * h_;
    float* red = planes_[0];
    uint8_t* bytes = reinterpret_cast<uint8_t*>(red);
    for (size_t i = 0; i < plane; ++i) {
        if (i % (size_t(w_) * kCompositeStride) == 0 && is_cancelled(cancel)) {
            release();
            return Error("Cancelled");
        }
        // All four values are read before the write, because for pixel 0 the output bytes share
        // memory with the red float itself.
        const float r = red[i], g = planes_[1][i], b = planes_[2][i], w = planes_[3][i];
        mean_pixel(r, g, b, w, bytes + 3 * i);
    }
    // Three planes go before the result is allocated, which keeps the peak at one plane plus the
    // RGB copy.
    for (int k = 1; k < 4; ++k) {
        std::free(planes_[k]);
        planes_[k] = nullptr;
    }
    Image8 out;
    try {
        out.width = w_;
        out.height = h_;
        out.channels = 3;
        out.px.assign(bytes, bytes + 3 * plane);
    } catch (const std::bad_alloc&) {
        release();
        return no_buffer;
    }
    release();
    return out;
}

// ---------------------------------------------------------------------------------------
// Tensors

PaddedTensor tile_to_tensor(const Image8& t) {
    PaddedTensor out;
    constexpr uint32_t m = kUpscaleInput.multiple;
    // Whole-number rounding up: with a multiple of 16, a width of 100 becomes 115 / 16 = 7, times
    // 16 = 112.
    out.pw = (t.width + m - 1) / m * m;
    out.ph = (t.height + m - 1) / m * m;
    const size_t plane = size_t(out.pw) * out.ph;
    out.data.resize(plane * 3);
    float* planes[3] = {out.data.data(), out.data.data() + plane, out.data.data() + 2 * plane};
    for (uint32_t y = 0; y < out.ph; ++y) {
        // Padding repeats the last row and column, so no artificial dark edge enters the model.
        // The tile must not be empty, because height - 1 would wrap.
        const uint8_t* row = t.at(0, std::min(y, t.height - 1));
        const size_t o = size_t(y) * out.pw;
        for (uint32_t x = 0; x < out.pw; ++x) {
            const uint8_t* p = row + size_t(std::min(x, t.width - 1)) * t.channels;
            for (int c = 0; c < 3; ++c) planes[c][o + x] = float(p[c]) / 255.0f;
        }
    }
    return out;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

static uint8_t unit_to_byte(float v) {
    // NaN goes to 0 like a saturating cast.
    if (!(v > 0.0f)) return 0;
    if (v > 1.0f) v = 1.0f;
    // The fraction is cut off, not rounded: 0.5 becomes 127.
    return uint8_t(v * 255.0f);
}

// Accepts planar and interleaved output and returns only the part that belongs to the unpadded
// tile. Only the first picture of a batch is read, and data must hold H * W * 3 floats, since its
// length is not passed.
Result<Image8> tensor_to_tile(const float* data, const std::vector<int64_t>& shape,
                              uint32_t tile_w, uint32_t tile_h, uint32_t pw, uint32_t ph) {
    if (shape.size() != 4)
        return Error(fmt::format("Unexpected upscale output rank: {}", shape_text(shape)));
    bool nchw;
    // The planar reading is tried first, so it wins when both candidate dimensions are 3.
    if (shape[1] == 3) nchw = true;
    else if (shape[3] == 3) nchw = false;
    else return Error(fmt::format("Unexpected upscale output shape: {}", shape_text(shape)));
    const int64_t H = nchw ? shape[2] : shape[1];
    const int64_t W = nchw ? shape[3] : shape[2];
    // The upper limit keeps the later casts to 32 bits and the plane size within range.
    if (shape[0] < 1 || H < 1 || W < 1 || H > 1'000'000 || W > 1'000'000)
        return Error(fmt::format("Unexpected upscale output shape: {}", shape_text(shape)));
    auto kept = [](uint32_t in, int64_t out, uint32_t padded) {
        // Scales the unpadded side by the enlargement actually seen: 100 of 112 input pixels with
        // an output of 448 keep 400. The clamp leaves at least one pixel and never more than the
        // tensor has.
        const double v = std::round(double(in) * double(out) / double(padded));
        return uint32_t(std::clamp<double>(v, 1.0, double(out)));
    };
    const uint32_t kw = kept(tile_w, W, pw);
    const uint32_t kh = kept(tile_h, H, ph);
    Image8 out;
    try {
        out = Image8(kw, kh, 3);
    } catch (const std::bad_alloc&) {
        return Error(fmt::format("Failed to create upscale tile output buffer ({}x{})", kw, kh));
    }
    const size_t plane = size_t(W) * size_t(H);
    for (uint32_t y = 0; y < kh; ++y) {
        uint8_t* dst = out.at(0, y);
        for (uint32_t x = 0; x < kw; ++x, dst += 3) {
            const size_t pix = size_t(y) * size_t(W) + x;
            for (int c = 0; c < 3; ++c) {
                const float v = nchw ? data[c * plane + pix] : data[pix * 3 + c];
                dst[c] = unit_to_byte(v);
            }
        }
    }
    return out;
}

// No resizing or padding happens here; the picture must already have the model's size and at least
// three channels per pixel.
std::vector<float> seg_input_tensor(const Image8& img) {
    const size_t plane = size_t(img.width) * img.height;
    std::vector<float> out(plane * 3);
    for (size_t i = 0; i < plane; ++i) {
        const uint8_t* p = img.px.data() + i * img.channels;
        out[i] = float(p[0]) / 255.0f;
        out[plane + i] = float(p[1]) / 255.0f;
        out[2 * plane + i] = float(p[2]) / 255.0f;
    }
    return out;
}

Result<Image8> seg_output_to_mask(const float* data, const std::vector<int64_t>& shape) {
    // Larger outputs are accepted, but only the upper left kSegSide square of the first channel is
    // used. A smaller one would be read past its rows.
    if (shape.size() != 4 || shape[0] < 1 || shape[1] < 1 || shape[2] < kSegSide || shape[3] < kSegSide)
        return Error(fmt::format("Unexpected segmentation output shape: {}", shape_text(shape)));
    Image8 mask(kSegSide, kSegSide, 1);
    const size_t row = size_t(shape[3]);
    for (size_t i = 0; i < mask.px.size(); ++i) {
        // Steps through the mask in order while jumping by the tensor's own row length, which may
        // be wider than the mask.
        float v = data[(i / kSegSide) * row + i % kSegSide];
        if (!(v > 0.0f)) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        mask.px[i] = uint8_t(std::clamp(v * 255.0f, 0.0f, 255.0f));
    }
    return mask;
}

// ---------------------------------------------------------------------------------------
// Colour passes

namespace {
struct YCC {
    float y, cb, cr;  // cb, cr already limited to 0..255 and shifted by -128
};
// The weights add up to 1, so a gray pixel keeps its value as luma.
inline float luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }
inline YCC to_ycc(const uint8_t* p) {
    const float r = p[0], g = p[1], b = p[2];
    const float y = luma(r, g, b);
    const float cb = std::clamp((b - y) * 0.564f + 128.0f, 0.0f, 255.0f) - 128.0f;
    const float cr = std::clamp((r - y) * 0.713f + 128.0f, 0.0f, 255.0f) - 128.0f;
    return {y, cb, cr};
}
// The results may lie outside 0..255, so callers limit them. For a gray pixel cb and cr are 0 and
// the three channels equal y.
inline void from_ycc(float y, float cb, float cr, float out[3]) {
    out[0] = y + 1.403f * cr;
    out[1] = y - 0.344f * cb - 0.714f * cr;
    out[2] = y + 1.773f * cb;
}
inline uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    return uint8_t(std::min(v, 255.0f));
}
}  // namespace

// Sharpens brightness only: the luma's distance from its blurred copy is enlarged and the colour
// differences are put back unchanged. `blurred` must have the same size as `rgb`, as both are read
// by the same pixel index.
Result<Image8> unsharp_mask_luma_with(const Image8& rgb, const Image8& blurred, UsmParams prm,
                                      const CancelToken* cancel) {
    Image8 out(rgb.width, rgb.height, 3);
    const size_t w = rgb.width;
    for (uint32_t y = 0; y < rgb.height; ++y) {
        if (y % kCancelStride == 0 && is_cancelled(cancel)) return Error("Cancelled");
        for (size_t i = y * w, end = i + w; i < end; ++i) {
            const uint8_t* p = rgb.px.data() + i * rgb.channels;
            const uint8_t* q = blurred.px.data() + i * blurred.channels;
            const YCC c = to_ycc(p);
            const float yb = luma(q[0], q[1], q[2]);
            const float d = c.y - yb;
            float y2 = c.y;
            // Small differences are left alone so that noise is not raised. With luma 120, blurred
            // 100, threshold 8 and amount 0.5, the new luma is 120 + 0.5 * 20 = 130.
            if (std::fabs(d) >= prm.threshold) y2 = std::clamp(c.y + prm.amount * d, 0.0f, 255.0f);
            float nc[3];
            from_ycc(y2, c.cb, c.cr, nc);
            uint8_t* o = out.px.data() + i * 3;
            for (int k = 0; k < 3; ++k) {
                const float in = p[k];
                // Limits the change of a channel to 16 levels either way, which holds back bright
                // and dark halos at hard edges.
                const float delta = std::clamp(nc[k] - in, -16.0f, 16.0f);
                o[k] = to_byte(in + delta);
            }
        }
    }
    return out;
}

Result<Image8> unsharp_mask_luma(const Image8& rgb, float sigma, float amount, const CancelToken* cancel) {
    if (rgb.empty()) return Image8(rgb.width, rgb.height, 3);
    const Image8 blurred = ai::gaussian_blur(rgb, sigma, cancel);
    // A cancelled blur returns a partly filled buffer, so the token is checked before that buffer
    // is used.
    if (is_cancelled(cancel)) return Error("Cancelled");
    // The environment wins over the caller's amount.
    UsmParams prm{env_float_or("USM_AMOUNT", amount), env_float_or("USM_THRESHOLD", 8.0f)};
    return unsharp_mask_luma_with(rgb, blurred, prm, cancel);
}

// Otsu's method: picks the luma that best splits the histogram into a dark and a bright group. The
// 128 returned on cancellation is not a result; the caller has to check the token, as
// text_snap_with does.
uint32_t otsu_threshold(const Image8& rgb, const CancelToken* cancel) {
    uint64_t hist[256] = {};
    const size_t n = size_t(rgb.width) * rgb.height;
    for (size_t i = 0; i < n; ++i) {
        if (i % (size_t(rgb.width) * kCancelStride) == 0 && is_cancelled(cancel)) return 128;
        const uint8_t* p = rgb.px.data() + i * rgb.channels;
        const float y = std::round(luma(p[0], p[1], p[2]));
        hist[size_t(std::clamp(y, 0.0f, 255.0f))]++;
    }
    const double total = double(n);
    double sum = 0;
    for (int i = 0; i < 256; ++i) sum += double(i) * double(hist[i]);
    double sum_b = 0, w_b = 0, best = -1.0;
    // Stays at 128 for a picture of a single luma, where no split leaves pixels on both sides.
    uint32_t t_star = 128;
    for (int t = 0; t < 256; ++t) {
        w_b += double(hist[t]);
        if (w_b == 0) continue;
        const double w_f = total - w_b;
        // All pixels are now in the dark group; going on would divide by zero for the bright mean.
        if (w_f == 0) break;
        sum_b += double(t) * double(hist[t]);
        const double m_b = sum_b / w_b;
        const double m_f = (sum - sum_b) / w_f;
        const double v = w_b * w_f * (m_b - m_f) * (m_b - m_f);
        // The strict comparison keeps the lowest of equal splits: with half the pixels at 50 and
        // half at 200, each level from 50 to 199 scores the same and 50 is returned.
        if (v > best) t_star = uint32_t(t);
        best = std::max(best, v);
    }
    return t_star;
}

// Pulls luma towards black or white around the Otsu threshold, strongest where the neighbours
// differ most, so flat areas change little. Colour differences are kept.
Result<Image8> text_snap_with(const Image8& rgb, TextSnapParams prm, const CancelToken* cancel) {
    if (rgb.empty()) return Image8(rgb.width, rgb.height, 3);
    const float T = float(otsu_threshold(rgb, cancel)) / 255.0f;
    if (is_cancelled(cancel)) return Error("Cancelled");
    const uint32_t w = rgb.width, h = rgb.height;
    // The luma of the rows above, at and below the current one, each worked out once: the
    // neighbour reads are lookups, and no picture-sized plane of floats is held.
    std::vector<float> rows[3];
    auto luma_row = [&](uint32_t y, std::vector<float>& out) {
        out.resize(w);
        const uint8_t* p = rgb.px.data() + size_t(y) * w * rgb.channels;
        for (uint32_t x = 0; x < w; ++x, p += rgb.channels) out[x] = luma(p[0], p[1], p[2]);
    };
    luma_row(0, rows[1]);
    // At the top the first row stands in for the missing one above, and a picture of one row uses
    // it for all three.
    rows[0] = rows[1];
    if (h > 1) luma_row(1, rows[2]);
    else rows[2] = rows[1];
    Image8 out(w, h, 3);
    for (uint32_t y = 0; y < h; ++y) {
        if (y % kCancelStride == 0 && is_cancelled(cancel)) return Error("Cancelled");
        if (y > 0) {
            // Move down one row: the old centre row is now above, the old lower row the centre.
            std::swap(rows[0], rows[1]);
            // After both swaps the former upper row lies in rows[2], where its storage is reused
            // for the next row. At the bottom the centre row is repeated instead.
            std::swap(rows[1], rows[2]);
            if (y + 1 < h) luma_row(y + 1, rows[2]);
            else rows[2] = rows[1];
        }
        const float* up = rows[0].data();
        const float* mid = rows[1].data();
        const float* down = rows[2].data();
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t xl = x == 0 ? 0 : x - 1, xr = std::min(x + 1, w - 1);
            const size_t i = size_t(y) * w + x;
            const YCC c = to_ycc(rgb.px.data() + i * rgb.channels);
            // Edge strength is the vertical plus the horizontal luma difference, each at most 1.
            // It may reach 2, so it is capped before it becomes a blend share.
            const float e = std::fabs(down[x] / 255.0f - up[x] / 255.0f) + std::fabs(mid[xr] / 255.0f - mid[xl] / 255.0f);
            const float a = std::min(e, 1.0f) * prm.blend;
            // A logistic curve centred on the threshold: luma equal to T gives 127.5, and luma one
            // prm.width above it gives about 186. A smaller width makes the step harder.
            const float s = std::clamp(
                255.0f / (1.0f + std::exp(-(std::min(c.y / 255.0f, 1.0f) - T) / prm.width)), 0.0f,
                255.0f);
            // On a full-strength edge with blend 0.85, 15 % of the pixel's own luma remains.
            const float y2 = c.y * (1.0f - a) + s * a;
            float nc[3];
            from_ycc(y2, c.cb, c.cr, nc);
            uint8_t* o = out.px.data() + i * 3;
            for (int k = 0; k < 3; ++k) o[k] = to_byte(nc[k]);
        }
    }
    return out;
}

Result<Image8> text_snap(const Image8& rgb, const CancelToken* cancel) {
    TextSnapParams prm{env_float_or("TEXT_SNAP_WIDTH", 0.06f), env_float_or("TEXT_SNAP_BLEND", 0.85f)};
    return text_snap_with(rgb, prm, cancel);
}

// ---------------------------------------------------------------------------------------
// Segmentation compositing

static uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;
    // Converting a float outside the target's range is undefined, so larger values stop at the
    // maximum.
    if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);
}

// Plans the blur on a reduced copy, with sigma reduced by the same factor so that it covers the
// same share of the picture: at scale 0.5 a strength of 20 becomes sigma 10. Pictures within the
// working limit keep scale 1.
BlurPlan plan_background_blur(uint32_t w, uint32_t h, float strength) {
    BlurPlan p;
    const float longest = float(std::max(w, h));
    p.scale = std::min(kBlurWorkingLimit / longest, 1.0f);
    // A very long, thin picture could round to 0 on its short side, so one pixel is kept.
    p.work_w = std::max<uint32_t>(1, saturate_u32(std::floor(float(w) * p.scale)));
    p.work_h = std::max<uint32_t>(1, saturate_u32(std::floor(float(h) * p.scale)));
    // A NaN strength falls to the floor as well.
    const float s = strength * p.scale;
    p.sigma = s > 1.0f ? s : 1.0f;
    return p;
}

float removal_threshold(std::optional<float> given) {
    float t = given.value_or(ai::kRemovalThreshold);
    // Without this step the limits below would turn NaN into the minimum instead of the default.
    if (std::isnan(t)) t = ai::kRemovalThreshold;
    return std::min(ai::kRemovalThresholdMax, std::max(ai::kRemovalThresholdMin, t));
}

// Lowers weak mask values with a square curve and raises those above t steeply; both branches meet
// at t. With t = 0.5, mask 51 (0.2) gives 0.08 and alpha 20, while 0.75 already gives 1. t must
// lie strictly between 0 and 1, as each branch divides by it or by its distance from 1.
uint8_t removal_alpha(uint8_t mask, float t) {
    const float m = float(mask) / 255.0f;
    float a;
    if (m < t) {
        const float r = m / t;
        a = t * r * r;
    } else {
        a = t + (m - t) / (1.0f - t);
    }
    a = std::clamp(a, 0.0f, 1.0f);
    return uint8_t(std::clamp(a * 255.0f, 0.0f, 255.0f));
}

// A mask value of 255 keeps the source and 0 takes the blurred pixel, with a linear mix between.
// Both other buffers must cover the size of src, as they are read at its coordinates.
Result<Image8> composite_blurred_background(const Image8& src, const Image8& blurred,
                                            const Image8& mask, const CancelToken* cancel) {
    // Starting from a copy carries the alpha channel over, since the loop writes only the three
    // colours.
    Image8 out = src;
    for (uint32_t y = 0; y < src.height; ++y) {
        if (y % kCancelStride == 0 && is_cancelled(cancel)) return Error("Cancelled");
        for (uint32_t x = 0; x < src.width; ++x) {
            const float a = float(mask.at(x, y)[0]) / 255.0f;
            const uint8_t* s = src.at(x, y);
            const uint8_t* b = blurred.at(x, y);
            uint8_t* o = out.at(x, y);
            for (int c = 0; c < 3; ++c)
                o[c] = uint8_t(std::clamp(float(s[c]) * a + float(b[c]) * (1.0f - a), 0.0f, 255.0f));
        }
    }
    return out;
}

// Replaces the alpha already in the picture; it is not multiplied in. The work is done in place,
// so after "Cancelled" the upper rows are changed and the rest are not.
Status apply_removal_alpha(Image8& rgba, const Image8& mask, float t, const CancelToken* cancel) {
    uint8_t lut[256];
    // A mask byte has only 256 values, so the curve is computed once for each and looked up per
    // pixel.
    for (int i = 0; i < 256; ++i) lut[i] = removal_alpha(uint8_t(i), t);
    for (uint32_t y = 0; y < rgba.height; ++y) {
        if (y % kCancelStride == 0 && is_cancelled(cancel)) return Error("Cancelled");
        for (uint32_t x = 0; x < rgba.width; ++x) rgba.at(x, y)[3] = lut[mask.at(x, y)[0]];
    }
    return {};
}

}  // namespace tarnwick::aimath
