// Tiled x2 / x4 upscaling with the x4 super-resolution model, and the sharpening and text
// snap passes that finish its results.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "ai/ai_image_math.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {

namespace {

constexpr const char* kTarget = "tarnwick_core::ai_pipeline";
constexpr const ai::ModelSpec& kModel = ai::model_spec(ai::ModelKind::Upscale);

// One text for both places that check the session: upscale() and upscale_rgb_tiled().
Error not_loaded() { return Error(fmt::format("{} not loaded", kModel.name)); }

using Clock = std::chrono::steady_clock;
// The steady clock never runs backwards, so the difference fits an unsigned count.
uint64_t ms_since(Clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

ai::Image8 rgb8_of(const vips::VImage& image) { return ai::image8_of(image, 3); }

// Gives differences an explicit sign for the log: 12 becomes "+12", 0 becomes "+0" and -3 stays
// "-3".
std::string signed_text(int64_t v) { return v >= 0 ? fmt::format("+{}", v) : fmt::format("{}", v); }

// The tile run proper, on an 8-bit RGB buffer.
Result<ai::Image8> run_upscale_tile(ModelSession& session, const ai::Image8& tile, const CancelToken* cancel) {
    aimath::PaddedTensor t = aimath::tile_to_tensor(tile);
    if (t.pw != tile.width || t.ph != tile.height)
        TWK_LOG(Debug, kTarget, "AI: Upscale tile padded for 8-alignment ({}x{} -> {}x{})", tile.width,
                tile.height, t.pw, t.ph);
    // The shape is batch, channels, height, width, with the padded sizes. Only the data vector is
    // moved out, so t.pw and t.ph remain valid for the callback below.
    FloatTensor input{{1, 3, int64_t(t.ph), int64_t(t.pw)}, std::move(t.data)};
    // Starts as an error and is replaced by the callback. A failed run returns through TRY, while
    // a failed conversion travels in this variable, because the callback itself reports success
    // either way.
    Result<ai::Image8> enlarged = Error("Unexpected upscale output rank: []");
    TRY(session.run_first_output(input, kModel.lock_poisoned, cancel,
                                 [&](const std::vector<int64_t>& shape, const float* data, size_t) -> Status {
                                     // The output is converted inside the callback, while the
                                     // session's data pointer is at hand. Both the real and the
                                     // padded sizes are passed, since the model saw the padded
                                     // tile.
                                     enlarged = aimath::tensor_to_tile(data, shape, tile.width, tile.height, t.pw, t.ph);
                                     return {};
                                 }));
    return enlarged;
}


// The tiled run on an 8-bit RGB picture: one attempt per tile size until one succeeds or
// fails for a reason other than lack of memory.
Result<ai::Image8> upscale_rgb_tiled(const AIImageProcessor& processor, const ai::Image8& rgb,
                                         const CancelToken* cancel, const ProgressSink& progress) {
    const uint32_t w = rgb.width, h = rgb.height;
    // Checked here as well as in upscale(), because upscale_tiled() comes here directly.
    if (!processor.upscale_session()) return not_loaded();
    ModelSession& session = *processor.upscale_session();

    // The sizes are tried in this order. A size set through the environment stands alone, so a run
    // with it has no smaller size to fall back on.
    std::vector<uint32_t> sizes{processor.choose_tile_size(w, h)};
    if (!tile_size_override())
        for (uint32_t s : smaller_tile_sizes(sizes.front())) sizes.push_back(s);

    auto report = [&](uint32_t done, uint32_t total) {
        progress.report(done, total);
    };

    // One complete run at tile size s. It keeps no state between calls, so a retry with a smaller
    // size starts from the first tile with fresh sums.
    std::function<Result<ai::Image8>(uint32_t)> attempt = [&](uint32_t s) -> Result<ai::Image8> {
        // A picture that fits one tile needs no plan, overlap or sums and goes through the model
        // in one run.
        if (w <= s && h <= s) {
            TWK_LOG(Debug, kTarget, "AI: Small image {}x{}, upscaling whole image directly", w, h);
            if (is_cancelled(cancel)) return Error("Cancelled");
            report(0, 1);
            report(1, 1);
            return run_upscale_tile(session, rgb, cancel);
        }

        const aimath::TilePlan plan = aimath::plan_tiles(w, h, s);
        const uint32_t n = plan.count();
        // Widened before multiplying, so that the enlarged sides cannot wrap in 32 bits.
        const uint64_t ow = uint64_t(w) * aimath::kModelScale, oh = uint64_t(h) * aimath::kModelScale;
        // Used only in log and error texts. When the byte count has no value, the text shows 0.
        const uint64_t acc_mb = aimath::rounded_mb(aimath::accumulation_bytes(w, h).value_or(0));
        append_session_log(fmt::format(
            "AI: Tiled upscale {}x{} -> {}x{} (tile={}px overlap={}px step={}px tiles={}x{}={} total) acc_buf_mb={}MB", w,
            h, ow, oh, s, aimath::kTileOverlap, plan.step, plan.nx, plan.ny, n, acc_mb));
        // This has to come before the accumulator, which takes the sides as 32-bit numbers and
        // allocates its buffers.
        TRY(aimath::check_upscale_canvas(w, h, processor.hardware_config().max_memory_mb));

        const auto alloc_start = Clock::now();
        // Sums for one row of tiles at a time: the rows above a row of tiles are finished
        // when it starts.
        aimath::TileAccumulator acc{uint32_t(ow), uint32_t(oh), s * aimath::kModelScale};
        if (!acc.ok()) return Error(fmt::format("Failed to allocate accumulation buffers ({}MB)", acc_mb));
        TWK_LOG(Debug, kTarget, "AI: Accumulation buffers allocated ({}MB) in {}ms", acc_mb, ms_since(alloc_start));

        uint64_t inference_total = 0, blend_total = 0;
        // Counts from 1 for each attempt, so after a fallback the progress starts over with that
        // attempt's own total.
        uint32_t number = 0;
        // The accumulator holds sums for a single row of tiles, so the tiles must arrive row by
        // row.
        for (const aimath::TileRect& t : plan.tiles) {
            ++number;
            if (is_cancelled(cancel)) return Error("Cancelled");
            const ai::Image8 tile = ai::crop(rgb, t.x0, t.y0, t.w, t.h);
            std::optional<uint64_t> vram_before;
            // GPU memory is sampled only around the first tile. Either reading may be missing, and
            // then the difference is left out too.
            if (number == 1) vram_before = query_gpu_memory_used();
            const auto run_start = Clock::now();
            auto up = run_upscale_tile(session, tile, cancel);
            const uint64_t run_ms = ms_since(run_start);
            // A tile that finished after the request is not blended: the run stops here.
            if (is_cancelled(cancel)) return Error("Cancelled");
            // The cancel check comes before this one, so a run broken off by the token ends as
            // "Cancelled" and not as a failed tile.
            if (!up.ok())
                return std::move(up).error().context(fmt::format("Tile ({},{}) inference failed", t.x0, t.y0));
            if (number == 1) {
                const std::optional<uint64_t> vram_after = query_gpu_memory_used();
                std::optional<int64_t> delta;
                // Both readings are converted to signed first, because memory in use can also
                // fall: 4200 before and 3900 after gives -300.
                if (vram_before && vram_after) delta = int64_t(*vram_after) - int64_t(*vram_before);
                append_session_log(fmt::format("AI: Tile 1 inference {}ms | VRAM before={}MB after={}MB delta={}MB", run_ms,
                                        debug_optional(vram_before), debug_optional(vram_after),
                                        debug_optional(delta, signed_text)));
            }
            const auto blend_start = Clock::now();
            // The tile's corner is scaled to output pixels: with the x4 model a tile at (448,0) is
            // added at (1792,0).
            if (!acc.add(*up, uint64_t(t.x0) * aimath::kModelScale, uint64_t(t.y0) * aimath::kModelScale))
                return Error("Failed to create composited output image buffer");
            const uint64_t blend_ms = ms_since(blend_start);
            inference_total += run_ms;
            blend_total += blend_ms;
            TWK_LOG(Debug, kTarget, "AI: Tile {}/{} at ({},{}) inference={}ms blend={}ms", number, n, t.x0, t.y0,
                    run_ms, blend_ms);
            // Reported after blending, so the count reaches n only when the last tile is in the
            // sums.
            report(number, n);
        }
        append_session_log(fmt::format("AI: Tiled upscale complete ({} tiles) inference_total={}ms blend_total={}ms",
                                number, inference_total, blend_total));

        const auto comp_start = Clock::now();
        // The finishing step takes the token too, so a cancel can still end the run after the last
        // tile.
        TRY_ASSIGN(ai::Image8 out, acc.finish(cancel));
        append_session_log(fmt::format("AI: Compositing {}x{} output took {}ms", ow, oh, ms_since(comp_start)));
        return out;
    };

    std::function<void(const std::string&)> log = [](const std::string& line) { append_session_log(line); };
    // The ladder walks through sizes and calls attempt for each, writing its own messages to the
    // session log.
    return aimath::run_tile_ladder<ai::Image8>(sizes, attempt, log);
}

}  // namespace

// ----------------------------------------------------------------------------------------
// Environment and tile size

std::optional<uint32_t> tile_size_override() {
    // The variable is read afresh on each call. Both choose_tile_size() and the fallback list in
    // upscale_rgb_tiled() ask, so a warning about its value can appear more than once in a run.
    auto raw = env_text("TARNWICK_TILE_SIZE");
    if (!raw) return std::nullopt;
    auto parsed = aimath::parse_tile_size_override(*raw);
    if (parsed.warning) TWK_LOG(Warn, kTarget, "{}", *parsed.warning);
    return parsed.size;
}

std::vector<uint32_t> smaller_tile_sizes(uint32_t tile) { return aimath::smaller_tile_sizes(tile); }

// An override is returned as it is, without the cap for video memory. Otherwise the choice depends
// on the picture's size, on whether the provider is the CPU and on the memory budget. Each call
// writes to the log, so a CPU upscale logs its choice twice: for the estimate and for the run.
uint32_t AIImageProcessor::choose_tile_size(uint32_t width, uint32_t height) const {
    if (auto size = tile_size_override()) {
        TWK_LOG(Info, kTarget, "AI: Tile size override TARNWICK_TILE_SIZE={}", *size);
        return *size;
    }
    // The megapixels serve only the log line; the choice itself uses width and height.
    const double mp = double(width) * double(height) / 1000000.0;
    const ExecutionProvider provider = hardware_config_.execution_provider;
    const aimath::TileChoice choice =
        aimath::choose_tile(width, height, provider == ExecutionProvider::CPU, vram_budget_mb_);
    if (choice.capped)
        append_session_log(fmt::format("AI: VRAM-aware tile cap applied: base={}px capped={}px (vram={}MB provider={})",
                                choice.base, choice.size, debug_optional(vram_budget_mb_), enum_name(provider)));
    append_session_log(fmt::format("AI: Adaptive tile size {}px for {}x{} image ({:.1f}MP)", choice.size, width, height, mp));
    return choice.size;
}

// ----------------------------------------------------------------------------------------
// Sharpening passes

// Without a cancel token the passes cannot fail.
vips::VImage unsharp_mask_luma(const vips::VImage& rgb, float sigma, float amount) {
    return ai::image_of(aimath::unsharp_mask_luma(rgb8_of(rgb), sigma, amount).value());
}

vips::VImage text_snap(const vips::VImage& rgb) { return ai::image_of(aimath::text_snap(rgb8_of(rgb)).value()); }

// ----------------------------------------------------------------------------------------
// Upscaling

Result<vips::VImage> AIImageProcessor::upscale(const vips::VImage& image, uint32_t factor, const CancelToken* cancel,
                                               const ProgressSink& progress) const {
    // The cheap refusals come first, before any pixel is touched.
    if (factor != 2 && factor != 4) return Error(fmt::format("Upscale factor must be 2 or 4, got {}", factor));
    if (!upscale_session_) return not_loaded();
    if (is_cancelled(cancel)) return Error("Cancelled");
    const uint32_t w = img::width_of(image), h = img::height_of(image);
    append_session_log(fmt::format("AI: Upscaling {}x{} image {}x", w, h, factor));
    // Refuse a picture whose buffers exceed the budget before resizing or running a tile:
    // a small, highly compressed file can decode to a canvas that takes minutes and most
    // of the machine's memory before the tiled run would notice.
    TRY(aimath::check_upscale_memory(w, h, factor, hardware_config_.max_memory_mb));

    // Halving rounds down but never below 1, as an empty picture could not be resized. A width of
    // 801 becomes 400, which the x4 model turns into 1600.
    const uint32_t hw = std::max<uint32_t>(w / 2, 1), hh = std::max<uint32_t>(h / 2, 1);
    if (hardware_config_.execution_provider == ExecutionProvider::CPU) {
        // The estimate uses the size the model will really see, which is the halved picture for
        // factor 2.
        const uint32_t ew = factor == 2 ? hw : w, eh = factor == 2 ? hh : h;
        const double mp = double(ew) * double(eh) / 1000000.0;
        const uint32_t s = choose_tile_size(ew, eh);
        const uint32_t step = aimath::tile_step(s);
        const uint64_t n = aimath::tile_count_f64(ew, s, step) * aimath::tile_count_f64(eh, s, step);
        // The estimate allows 30 to 120 seconds per tile, in whole minutes rounded down: 12 tiles
        // give 6-24min, and a single tile gives 0-2min.
        append_session_log(fmt::format(
            "AI: WARNING - Upscale running on CPU (no GPU detected). {}x upscale, effective input {:.1f}MP -> {} "
            "tiles at {}px. Estimated time: {}-{}min on CPU. Set TARNWICK_TILE_SIZE=256 to reduce peak memory, or "
            "install NVIDIA/CUDA drivers for GPU acceleration.",
            factor, mp, n, s, 30 * n / 60, 120 * n / 60));
    }

    // The tracker starts before the halving and is finished before the sharpening, so it covers
    // the resize and the model run but not the passes after them. A failed run returns without
    // reaching finish().
    auto tracker = AiOpTracker::start(fmt::format("{} {}x ({}x{})", kModel.measure_label, factor, w, h));
    if (factor == 2) {
        // For the log only. A 4000x3000 picture gives 2929MB, and its 2000x1500 half gives 732MB.
        append_session_log(fmt::format(
            "AI: 2x path - pre-downscaling {}x{} -> {}x{} before x4 model (intermediate buffer {}MB -> {}MB)", w, h,
            hw, hh, uint64_t(w) * h * 256 / 1048576, uint64_t(hw) * hh * 256 / 1048576));
        // The model knows only x4, so factor 2 is reached by halving first: half times four is
        // twice the size. It also leaves the model a quarter of the pixels.
        vips::VImage halved = img::resize_exact(image, hw, hh, img::Filter::Lanczos3);
        TRY_ASSIGN(ai::Image8 up, upscale_rgb_tiled(*this, rgb8_of(halved), cancel, progress));
        std::move(tracker).finish();
        // The factor 2 path sharpens with a larger sigma and amount than factor 4, and ends here
        // without the text snap.
        TRY_ASSIGN(ai::Image8 sharpened, aimath::unsharp_mask_luma(up, 1.2f, 0.45f, cancel));
        return ai::image_of(sharpened);
    }
    TRY_ASSIGN(ai::Image8 up, upscale_rgb_tiled(*this, rgb8_of(image), cancel, progress));
    std::move(tracker).finish();
    // Sharpening comes before the snap, which works on the sharpened picture. Both take the token,
    // so a cancel still counts after the model is done.
    TRY_ASSIGN(ai::Image8 sharpened, aimath::unsharp_mask_luma(up, 0.8f, 0.35f, cancel));
    up = ai::Image8();  // let the unsharpened copy go before the snap allocates
    TRY_ASSIGN(ai::Image8 snapped, aimath::text_snap(sharpened, cancel));
    return ai::image_of(snapped);
}

// Runs exactly one tile through the given session, without tiling, a cancel token or finishing
// passes. Keeping the tile to a size the model can take is up to the caller.
Result<vips::VImage> AIImageProcessor::upscale_tile(ModelSession& session, const vips::VImage& tile_rgb) {
    TRY_ASSIGN(ai::Image8 out, run_upscale_tile(session, rgb8_of(tile_rgb), nullptr));
    return ai::image_of(out);
}

// The bare x4 run with the fallback to smaller tiles. It does no halving, sharpening or text snap,
// so the result is the blended model output.
Result<vips::VImage> AIImageProcessor::upscale_tiled(const vips::VImage& image, const CancelToken* cancel,
                                                     const ProgressSink& progress) const {
    TRY_ASSIGN(ai::Image8 result, upscale_rgb_tiled(*this, rgb8_of(image), cancel, progress));
    return ai::image_of(result);
}

}  // namespace tarnwick
