#pragma once
// Pixel and tensor arithmetic behind the upscaler and the segmentation operations, over
// the AI buffer type (ai_image.hpp). Kept apart from the model sessions so every step can be
// checked on small hand-made images, and timed on its own in the benchmarks.

#include "ai/ai_image.hpp"
#include "tarnwick/ai/models.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/image_ops.hpp"

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::aimath {

// The AI code's one pixel buffer.
using ai::Image8;

// ---------------------------------------------------------------------------------------
// Environment values

// TARNWICK_TILE_SIZE: a whole number 256..4096 (white space trimmed, a leading '+' taken).
// `warning` is the record to emit when the text is set but not accepted.
struct TileSizeParse {
    std::optional<uint32_t> size;
    std::optional<std::string> warning;
};
TileSizeParse parse_tile_size_override(std::string_view raw);

// TARNWICK_MAX_MEMORY_MB: a whole number of megabytes above 0 (white space trimmed, a
// leading '+' taken) that replaces the memory budget of the hardware configuration.
struct MemoryBudgetParse {
    std::optional<uint64_t> mb;
    std::optional<std::string> warning;
};
MemoryBudgetParse parse_memory_budget_override(std::string_view raw);

// The variable's value when it is set, valid UTF-8 and parses; otherwise `fallback`.
float env_float_or(const char* name, float fallback);

// ---------------------------------------------------------------------------------------
// Tile planning

inline constexpr uint32_t kModelScale = ai::model_spec(ai::ModelKind::Upscale).scale;
inline constexpr const ai::InputSpec& kUpscaleInput = ai::model_spec(ai::ModelKind::Upscale).input;
// Tiles and the segmentation canvas go in as RGB planes of samples / 255.
static_assert(kUpscaleInput.order == ai::PlaneOrder::Rgb && kUpscaleInput.max == 1.0f &&
              ai::model_spec(ai::ModelKind::Segmentation).input.order == ai::PlaneOrder::Rgb &&
              ai::model_spec(ai::ModelKind::Segmentation).input.max == 1.0f);
inline constexpr uint32_t kTileOverlap = 32;
inline constexpr float kFeatherCap = 128.0f;
inline constexpr uint32_t kTileLadder[] = {2048, 1536, 1280, 1024, 896, 768,
                                           640,  512,  448,  384,  320, 256};

// Ladder entries strictly below `size`, largest first.
std::vector<uint32_t> smaller_tile_sizes(uint32_t size);
// Size from the image's megapixels alone.
uint32_t base_tile_size(uint32_t w, uint32_t h);
// Cap from the GPU's memory budget; nullopt means no cap.
std::optional<uint32_t> vram_tile_cap(std::optional<uint64_t> vram_budget_mb);

// Tile size from the image size, the provider and the GPU memory budget.
struct TileChoice {
    uint32_t size;
    uint32_t base;
    bool capped;  // the memory cap lowered the base size
};
TileChoice choose_tile(uint32_t w, uint32_t h, bool cpu_provider, std::optional<uint64_t> vram_budget_mb);

// Error kinds the tile-size ladder reacts to.
bool is_cancelled_error(const Error& error);   // the message mentions "Cancelled"
bool is_out_of_memory_error(const Error& error);  // the full text names a lack of memory

// Tries `attempt` with each size in turn: a lack of memory moves on to the next size, any
// other error (or the last size failing) is the result. `log` receives the retry and
// memory-pressure lines.
template <class T>
Result<T> run_tile_ladder(const std::vector<uint32_t>& sizes,
                          const std::function<Result<T>(uint32_t size)>& attempt,
                          const std::function<void(const std::string&)>& log);

struct TileRect {
    uint32_t x0, y0, w, h;
};
struct TilePlan {
    uint32_t size = 0, step = 0, nx = 0, ny = 0;
    std::vector<TileRect> tiles;  // visiting order: rows top to bottom, left to right
    uint32_t count() const { return nx * ny; }
};
uint32_t tile_step(uint32_t size);
// Columns or rows of the grid as the progress total counts them (single precision).
uint32_t tile_count_f32(uint32_t extent, uint32_t size, uint32_t step);
// The same count in double precision (the CPU time estimate uses it).
uint64_t tile_count_f64(uint32_t extent, uint32_t size, uint32_t step);
TilePlan plan_tiles(uint32_t w, uint32_t h, uint32_t size);

// Bytes of the four float accumulation planes for a w x h input (16 per output pixel);
// nullopt when the figure does not fit 64 bits.
std::optional<uint64_t> accumulation_bytes(uint32_t w, uint32_t h);
// Whole megabytes (2^20) of a byte count, rounded down.
inline uint64_t whole_mb(uint64_t bytes) { return bytes / 1048576; }
// Megabytes (2^20) rounded to the nearest whole number.
inline uint64_t rounded_mb(uint64_t bytes) { return (bytes + 524288) / 1048576; }

// libvips refuses images wider or taller than this.
inline constexpr uint64_t kMaxImageSide = 10'000'000;
// Refuses, before any work, an upscale of a w x h picture by `factor` (2 or 4; x2 runs the
// x4 model on the halved picture) whose buffers cannot be held: an output side beyond the
// image library's limit, more bytes than the address space gives, or more than the memory
// budget (MB) of the hardware configuration when it has one. The buffers counted are the
// four float accumulation planes and the 8-bit result (19 bytes per output pixel).
Status check_upscale_memory(uint32_t w, uint32_t h, uint32_t factor, std::optional<uint64_t> max_memory_mb);
// The same for the x4 model run on a w x h picture.
inline Status check_upscale_canvas(uint32_t w, uint32_t h, std::optional<uint64_t> max_memory_mb) {
    return check_upscale_memory(w, h, 4, max_memory_mb);
}

// Weighted sums of the enlarged tiles. The planes hold `band_rows` output rows at a time (all
// of them by default): tiles come in rows from the top, and when a tile starts below the
// band's top the rows above it, which no later tile reaches, are finished into the result
// and their sums dropped. A tall picture thus never holds sums for more than one row of
// tiles; the result is the same whatever the band. Construction reserves the planes; `ok()`
// tells whether that worked (the upscaler turns a failure into a memory error).
class TileAccumulator {
public:
    TileAccumulator(uint32_t out_w, uint32_t out_h, uint32_t band_rows = UINT32_MAX);
    ~TileAccumulator();
    TileAccumulator(const TileAccumulator&) = delete;
    TileAccumulator& operator=(const TileAccumulator&) = delete;

    bool ok() const { return planes_[0] && planes_[1] && planes_[2] && planes_[3]; }
    uint32_t width() const { return w_; }
    uint32_t height() const { return h_; }
    // Adds an enlarged RGB tile whose top-left lands at (ox, oy) of the output. Its top is
    // never above the previous tile's, and its rows fit the band from there. False when the
    // result's buffer cannot be had.
    bool add(const Image8& tile, uint64_t ox, uint64_t oy);
    // Weighted mean per pixel, 0..255 truncated; pixels without weight stay black. The
    // accumulator is empty afterwards. Fails with "Cancelled" once `cancel` is raised, and
    // with "Failed to create composited output image buffer" when memory runs out.
    Result<Image8> finish(const CancelToken* cancel = nullptr);
    // Releases the planes and the result so far.
    void release();

private:
    bool flush_to(uint64_t row);  // finishes the rows above `row` and moves the band down to it
    uint32_t w_, h_;
    uint32_t band_rows_;
    uint64_t top_ = 0;  // the output row the band starts at
    float* planes_[4] = {nullptr, nullptr, nullptr, nullptr};  // r, g, b, weight; w_*band_rows_ each
    Image8 out_;  // the finished rows; allocated once the band first moves
};

// Feather weight of column i in a tile of n columns.
inline float feather_weight(uint32_t i, uint32_t n) {
    float a = float(i) + 0.5f;
    float b = float(n) - float(i) - 0.5f;
    float v = a < b ? a : b;
    return v < 1.0f ? 1.0f : (v > kFeatherCap ? kFeatherCap : v);
}

// ---------------------------------------------------------------------------------------
// Tensors

// Pads an RGB tile to the upscaler's size multiple (8) by repeating its last column and
// row, then lays it out as [1, 3, ph, pw] floats (channel / 255).
struct PaddedTensor {
    std::vector<float> data;
    uint32_t pw = 0, ph = 0;
};
PaddedTensor tile_to_tensor(const Image8& rgb_tile);

// Turns the upscaler's output (NCHW or NHWC, values 0..1) into 8-bit RGB, cutting the
// padding away in proportion. `tile_w`/`tile_h` is the unpadded input, `pw`/`ph` the padded.
Result<Image8> tensor_to_tile(const float* data, const std::vector<int64_t>& shape,
                              uint32_t tile_w, uint32_t tile_h, uint32_t pw, uint32_t ph);

// "[1, 3, 256]"
std::string shape_text(const std::vector<int64_t>& shape);

inline constexpr uint32_t kSegSide = ai::model_spec(ai::ModelKind::Segmentation).input.side;
// RGB or RGBA image of 320 x 320 to [1, 3, 320, 320] floats (alpha ignored).
std::vector<float> seg_input_tensor(const Image8& img320);
// Channel 0 of a [1, C, H, W] output (H, W at least 320) to a 320 x 320 gray mask, read
// from its top-left corner.
Result<Image8> seg_output_to_mask(const float* data, const std::vector<int64_t>& shape);

// ---------------------------------------------------------------------------------------
// Colour passes after the upscale

struct UsmParams {
    float amount;
    float threshold = 8.0f;
};
// The passes run for seconds on a large upscale: each checks the cancel flag before every
// 64th row and then fails with "Cancelled".

// Luma-only sharpening; no channel moves by more than 16.
Result<Image8> unsharp_mask_luma_with(const Image8& rgb, const Image8& blurred, UsmParams params,
                                      const CancelToken* cancel = nullptr);
// Reads USM_AMOUNT / USM_THRESHOLD and blurs with sigma.
Result<Image8> unsharp_mask_luma(const Image8& rgb, float sigma, float amount, const CancelToken* cancel = nullptr);

// Otsu threshold (0..255) of the rounded luma histogram. Once `cancel` is raised it stops
// part way: a caller that sees the token raised discards the answer.
uint32_t otsu_threshold(const Image8& rgb, const CancelToken* cancel = nullptr);
struct TextSnapParams {
    float width = 0.06f;
    float blend = 0.85f;
};
Result<Image8> text_snap_with(const Image8& rgb, TextSnapParams params, const CancelToken* cancel = nullptr);
// Reads TEXT_SNAP_WIDTH / TEXT_SNAP_BLEND.
Result<Image8> text_snap(const Image8& rgb, const CancelToken* cancel = nullptr);

// ---------------------------------------------------------------------------------------
// Segmentation compositing

inline constexpr float kBlurWorkingLimit = 1024.0f;
inline constexpr uint32_t kCancelStride = 64;

struct BlurPlan {
    uint32_t work_w, work_h;
    float scale;
    float sigma;
};
BlurPlan plan_background_blur(uint32_t w, uint32_t h, float strength);

// Background-removal threshold: the given one (else 0.3) clamped to 0.1..0.7.
float removal_threshold(std::optional<float> given);
// Alpha byte for a mask byte: below the threshold t*(m/t)^2, above t + (m-t)/(1-t).
uint8_t removal_alpha(uint8_t mask, float threshold);

// out = source*a + blurred*(1-a) per colour channel, alpha from the source (both RGBA);
// checks the cancel flag before every 64th row.
Result<Image8> composite_blurred_background(const Image8& source_rgba, const Image8& blurred_rgba,
                                            const Image8& mask, const CancelToken* cancel);
// Replaces the alpha of an RGBA image by the mask curve, in place.
Status apply_removal_alpha(Image8& rgba, const Image8& mask, float threshold, const CancelToken* cancel);

std::string tile_retry_line(uint32_t size, size_t attempt, size_t attempts);
std::string tile_memory_pressure_line(uint32_t size, const Error& error);

template <class T>
Result<T> run_tile_ladder(const std::vector<uint32_t>& sizes,
                          const std::function<Result<T>(uint32_t size)>& attempt,
                          const std::function<void(const std::string&)>& log) {
    for (size_t k = 0; k < sizes.size(); ++k) {
        if (k > 0) log(tile_retry_line(sizes[k], k + 1, sizes.size()));
        Result<T> r = attempt(sizes[k]);
        if (r.ok()) return r;
        const Error& e = r.error();
        if (is_cancelled_error(e) || k + 1 == sizes.size() || !is_out_of_memory_error(e)) return r;
        log(tile_memory_pressure_line(sizes[k], e));
    }
    return Error("No tile size to try");
}

}  // namespace tarnwick::aimath
