// Object detection with the YOLOX-S model: letterboxing, decoding of the anchor grid,
// the optional extra passes (CPU retry, mirror, corner crops) and overlap suppression.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "ai/ai_internal.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick {

// Finds objects in a picture and returns them as labelled boxes whose sides are fractions of the
// picture's width and height. A pass shrinks the RGBA picture onto the model's square canvas, runs
// the session and decodes the output rows back into picture fractions with the same Letterbox that
// placed the picture. detect_objects collects the full pass, the CPU retry and the mirror and
// corner passes in one list, so boxes from a mirrored or cropped picture must be mapped back
// before they join it. Overlaps are then removed once, over the whole list. The position of a name
// in this table is the class id, so the order must match the model's class scores.
const std::array<const char*, 80> COCO_CLASS_NAMES = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

// Copies the values as they stand; no range is checked here.
DetectionOptions detection_options_from(const AiSettings& ai) {
    DetectionOptions o;
    o.confidence_threshold = ai.detection_confidence;
    o.overlap_tolerance = ai.detection_overlap_tolerance;
    o.mirror_scan = ai.detection_mirror_scan;
    o.large_image_scan = ai.detection_large_image_scan;
    return o;
}

float box_iou(const BoundingBox& a, const BoundingBox& b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.width, b.x + b.width);
    const float bottom = std::min(a.y + a.height, b.y + b.height);
    // Boxes that merely touch pass this test and get an intersection of 0. Two boxes without area
    // at the same spot also pass and give 0/0, a NaN that sort_and_suppress handles.
    if (left > right || top > bottom) return 0.0f;
    const float inter = (right - left) * (bottom - top);
    return inter / (a.width * a.height + b.width * b.height - inter);
}

// The ids are positions in COCO_CLASS_NAMES: 2 car, 3 motorcycle, 5 bus, 7 truck. Bicycles (1) and
// trains (6) are left out.
std::vector<BoundingBox> vehicle_boxes(const std::vector<Detection>& detections) {
    std::vector<BoundingBox> out;
    for (const auto& d : detections)
        if (d.class_id == 2 || d.class_id == 3 || d.class_id == 5 || d.class_id == 7) out.push_back(d.bbox);
    return out;
}

namespace ai {

namespace {

constexpr const ModelSpec& kModel = model_spec(ModelKind::Detection);
constexpr uint32_t kLargeImageLimit = 1920;

uint32_t round_to_u32(float v) {
    const float r = std::round(v);  // halves away from zero
    // Written as a negated test so that NaN gives 0 as well as negative values do.
    if (!(r > 0.0f)) return 0;
    // A float cannot hold 4294967295 and rounds it to 4294967296; stopping here keeps the cast
    // below in range, since an out-of-range cast is undefined.
    if (r >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Relies on the Linux /proc link; where it cannot be read the result is empty and retry_model_path
// moves on to its next place.
std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// The error_code form does not throw for a path that cannot be examined; such a path counts as
// absent.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// The model file for the detector's CPU retry, from the first place that has one.
std::optional<std::filesystem::path> retry_model_path(const std::optional<std::filesystem::path>& models_dir) {
    const std::string_view file = kModel.file();
    if (models_dir && path_exists(*models_dir / file)) return *models_dir / file;
    // The variable names the model file itself, not a folder. An empty value is passed over like
    // an unset one.
    if (const char* env = std::getenv(kDetectionPathEnv); env && *env && path_exists(env))
        return std::filesystem::path(env);
    if (auto dir = executable_dir(); dir && path_exists(*dir / "models" / file)) return *dir / "models" / file;
    // The last place is relative, so it depends on the working folder of the process.
    if (path_exists(std::filesystem::path("models") / file)) return std::filesystem::path("models") / file;
    return std::nullopt;
}

}  // namespace

// Drops the fraction (2.9 gives 2) and saturates at both ends; NaN and negative values give 0.
// Unlike a float, a double holds the upper limit exactly.
uint32_t trunc_u32(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// Fits the longer side to the canvas and centres the result. On a side of 640, a 1280x720 picture
// gets scale 0.5, size 640x360 and a vertical pad of 140. The scale stops at 1, so small pictures
// are padded and not enlarged.
Letterbox yolox_letterbox(uint32_t width, uint32_t height) {
    Letterbox b;
    b.scale = std::min(float(kModelSide) / float(std::max(width, height)), 1.0f);
    // A very thin picture could round to 0 pixels: 3 pixels at scale 0.064 are 0.192. The lower
    // bound keeps one pixel for the resize.
    b.width = std::clamp(round_to_u32(float(width) * b.scale), 1u, kModelSide);
    b.height = std::clamp(round_to_u32(float(height) * b.scale), 1u, kModelSide);
    b.pad_x = static_cast<uint32_t>(float(kModelSide - b.width) * 0.5f);
    b.pad_y = static_cast<uint32_t>(float(kModelSide - b.height) * 0.5f);
    // dx and dy keep the half pixel that pad_x and pad_y drop: 279 spare pixels give 139.5 here
    // and 139 there. The picture is placed by the whole number, while decode_yolox subtracts this
    // one.
    b.dx = float(kModelSide - b.width) / 2.0f;
    b.dy = float(kModelSide - b.height) / 2.0f;
    return b;
}

// Both detectors take raw bytes in blue, green, red planes on a canvas of the same side.
static_assert(model_spec(ModelKind::Detection).input.order == PlaneOrder::Bgr &&
              model_spec(ModelKind::Detection).input.max == 255.0f &&
              model_spec(ModelKind::Face).input.order == PlaneOrder::Bgr &&
              model_spec(ModelKind::Face).input.max == 255.0f);

// Writes just the pixels the picture covers, so the caller must fill the tensor with the border
// value first. The tensor must hold three planes of kModelSide squared floats, and the picture at
// least three channels in red, green, blue order; a fourth is stepped over.
void fill_bgr_planar(float* tensor, const Image8& resized, uint32_t pad_x, uint32_t pad_y) {
    const size_t plane = size_t(kModelSide) * kModelSide;
    // The inner min stops the unsigned subtraction from wrapping when the pad exceeds the side;
    // the width is then 0 and nothing is written.
    const uint32_t w = std::min(resized.width, kModelSide - std::min(pad_x, kModelSide));
    const uint32_t h = std::min(resized.height, kModelSide - std::min(pad_y, kModelSide));
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = resized.at(0, y);
        const size_t row = size_t(pad_y + y) * kModelSide + pad_x;
        float* b = tensor + row;
        float* g = tensor + plane + row;
        float* r = tensor + 2 * plane + row;
        for (uint32_t x = 0; x < w; ++x, src += resized.channels) {
            // Bytes are stored unscaled, 0 to 255, as the static_assert above requires of the
            // model.
            r[x] = src[0];
            g[x] = src[1];
            b[x] = src[2];
        }
    }
}

// A row holds the centre offset in its cell (0, 1), the logarithm of the size in strides (2, 3),
// objectness (4) and the class scores from 5 on. An unexpected row count is only logged; a layout
// that cannot be indexed is an error. Overlapping boxes are all returned, in row order.
Result<std::vector<Detection>> decode_yolox(const FloatTensor& output, const Letterbox& box, uint32_t width,
                                            uint32_t height, float threshold) {
    std::vector<Detection> out;
    // Fewer than three dimensions count as no detections, not as an error; the lines below read
    // shape[1] and shape[2].
    if (output.shape.size() < 3) return out;
    const auto n = size_t(std::max<int64_t>(output.shape[1], 0));
    if (n != detection_rows())
        TWK_LOG(Warn, kTarget, "AI: YOLOX output shape [{},{},{}] - expected {} predictions for {}x{} input",
                output.shape[0], output.shape[1], output.shape[2], detection_rows(), kModelSide, kModelSide);
    // Only [1, N, 85]-like outputs can be decoded: each row needs its box, objectness and
    // class scores.
    const size_t stride_row = size_t(std::max<int64_t>(output.shape[2], 0));
    // This check keeps every index in the loop inside the data. Rows wider than needed are
    // accepted, because the loop steps by the real row width.
    if (output.shape.size() != 3 || stride_row < kDetectionRowWidth || output.data.size() < n * stride_row)
        return Error(fmt::format("Unexpected YOLOX output shape {}: expected [1, N, {}]", shape_text(output.shape),
                                 kDetectionRowWidth));

    const float s = box.scale;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        const float* row = output.data.data() + i * stride_row;
        const float objectness = row[4];
        // Skips the class loop for rows that cannot pass: with class scores up to 1, the product
        // below never exceeds the objectness. A value equal to the threshold is kept.
        if (threshold > objectness) continue;
        float best = 0.0f;
        size_t cls = 0;
        for (size_t c = 0; c < kDetectionClasses; ++c) {
            // Confidence is class score times objectness: 0.4 at objectness 0.5 gives 0.2, which a
            // threshold of 0.25 rejects after the loop. On a tie the lower class id wins.
            const float p = row[5 + c] * objectness;
            if (p > best) {
                best = p;
                cls = c;
            }
        }
        if (threshold > best) continue;

        // Rows run through the grids finest first; rows past the last grid's end are read
        // as further rows of the coarsest one.
        float stride = 0.0f;
        size_t gx = 0, gy = 0;
        // Finds the grid that holds row i and its cell there. If the side is 640 and the first
        // strides are 8 and 16, the first grid takes 80 * 80 = 6400 rows, so row 6500 is cell 100
        // of the 40-wide second grid: gx 20, gy 2.
        for (size_t k = 0, first_row = 0; k < std::size(kDetectionStrides); ++k) {
            const size_t cells = kModelSide / kDetectionStrides[k];
            if (i < first_row + cells * cells || k + 1 == std::size(kDetectionStrides)) {
                stride = float(kDetectionStrides[k]);
                gx = (i - first_row) % cells;
                gy = (i - first_row) / cells;
                break;
            }
            first_row += cells * cells;
        }
        // Gives canvas pixels: gx 20 with offset 0.5 at stride 16 is 328. The exponential keeps
        // sizes positive, a raw 0 meaning one stride.
        const float cx = (float(gx) + row[0]) * stride;
        const float cy = (float(gy) + row[1]) * stride;
        const float w = std::exp(row[2]) * stride;
        const float h = std::exp(row[3]) * stride;
        if (first) {
            first = false;
            TWK_LOG(Debug, kTarget,
                    "AI: YOLOX first det i={} stride={} grid=({:.0f},{:.0f}) raw=({:.4f},{:.4f},{:.4f},{:.4f}) "
                    "decoded=({:.1f},{:.1f},{:.1f},{:.1f}) conf={:.3f} class={}",
                    i, stride, float(gx), float(gy), row[0], row[1], row[2], row[3], cx, cy, w, h, best, cls);
        }
        BoundingBox bb;
        // Goes from centre to corner, takes off the border, undoes the scale and divides by the
        // picture size. With cx 328, w 80, dx 0, scale 0.5 and width 1280, x is 288 / 0.5 / 1280 =
        // 0.45 and the width 0.125. Position and size are clamped separately, so x + width can
        // exceed 1.
        bb.x = std::clamp((cx - w / 2.0f - box.dx) / s / float(width), 0.0f, 1.0f);
        bb.y = std::clamp((cy - h / 2.0f - box.dy) / s / float(height), 0.0f, 1.0f);
        bb.width = std::clamp(w / s / float(width), 0.0f, 1.0f);
        bb.height = std::clamp(h / s / float(height), 0.0f, 1.0f);
        out.push_back(Detection{cls, COCO_CLASS_NAMES[cls], best, bb});
    }
    return out;
}

// Greedy suppression: the most confident box stays, and a later one is dropped when it overlaps a
// kept box by more than the tolerance. Classes are not compared, so a box can be dropped by one of
// another class. The stable sort lets the earlier pass win between equal confidences.
std::vector<Detection> sort_and_suppress(std::vector<Detection> raw, float tolerance) {
    std::stable_sort(raw.begin(), raw.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    std::vector<Detection> kept;
    for (auto& d : raw) {
        bool drop = false;
        for (const auto& k : kept) {
            const float iou = box_iou(d.bbox, k.bbox);
            // Every comparison with NaN is false, so without the second test boxes without area at
            // the same spot would all be kept.
            if (iou > tolerance || std::isnan(iou)) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(std::move(d));
    }
    return kept;
}

// The mirrored right edge becomes the left edge: x 0.1 with width 0.3 gives 0.6. The bound at 0
// catches boxes whose x + width exceeds 1.
BoundingBox unmirror_box(const BoundingBox& box) {
    BoundingBox b = box;
    b.x = std::max(0.0f, 1.0f - box.x - box.width);
    return b;
}

// Four crops of three quarters of each side, one per corner. A 4000x3000 picture gives 3000x2250
// crops at x 0 or 1000 and y 0 or 750, so neighbours overlap widely and an object cut by one
// crop's edge may be whole in another.
std::vector<CornerCrop> corner_crops(uint32_t width, uint32_t height) {
    // The 64-bit factor prevents overflow for very large sides, and the minimum of 1 covers a side
    // of one pixel, where 3 / 4 is 0.
    const uint32_t cw0 = std::max<uint32_t>(1, uint32_t(3ull * width / 4));
    const uint32_t ch0 = std::max<uint32_t>(1, uint32_t(3ull * height / 4));
    const uint32_t ox = width > cw0 ? width - cw0 : 0;
    const uint32_t oy = height > ch0 ? height - ch0 : 0;
    std::vector<CornerCrop> crops;
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{ox, 0u}, std::pair{0u, oy}, std::pair{ox, oy}}) {
        // Holds only when a side is 0; the list is then empty.
        if (x >= width || y >= height) continue;
        crops.push_back(CornerCrop{x, y, std::min(width - x, cw0), std::min(height - y, ch0)});
    }
    return crops;
}

// Scales to crop pixels, adds the crop's origin and divides by the full size. For a 3000-wide crop
// at x 1000 of 4000, a box at 0.5 with width 0.2 moves to 2500 / 4000 = 0.625 with width 0.15.
BoundingBox map_crop_box(const BoundingBox& box, const CornerCrop& crop, uint32_t width, uint32_t height) {
    BoundingBox b;
    b.x = (box.x * float(crop.width) + float(crop.x)) / float(width);
    b.y = (box.y * float(crop.height) + float(crop.y)) / float(height);
    b.width = box.width * float(crop.width) / float(width);
    b.height = box.height * float(crop.height) / float(height);
    return b;
}

// One detector pass over an RGBA buffer. Shrinking a large picture to the model's side takes
// longer than the model itself, so it watches `cancel`.
static Result<std::vector<Detection>> run_yolox_rgba(ModelSession& session, const Image8& rgba, float threshold,
                                                     const CancelToken* cancel) {
    const uint32_t width = rgba.width, height = rgba.height;
    const Letterbox box = yolox_letterbox(width, height);
    Image8 resized;
    TRY_ASSIGN(resized, resize(rgba, box.width, box.height, img::Filter::Lanczos3, cancel));
    if (is_cancelled(cancel)) return Error("Cancelled");
    // The whole canvas starts at the model's fill value; what the picture does not cover remains
    // as the border.
    FloatTensor input{{1, 3, kModelSide, kModelSide},
                      std::vector<float>(size_t(3) * kModelSide * kModelSide, kModel.input.fill)};
    fill_bgr_planar(input.data.data(), resized, box.pad_x, box.pad_y);
    std::vector<FloatTensor> outputs;
    TRY_ASSIGN(outputs, session.run(input, false, kModel.lock_poisoned, cancel));
    if (outputs.empty()) return Error("YOLOX model produced no output");
    return decode_yolox(outputs.front(), box, width, height, threshold);
}

}  // namespace ai

// A single pass that cannot be cancelled; the boxes come back without overlap suppression.
Result<std::vector<Detection>> AIImageProcessor::run_yolox(ModelSession& session, const vips::VImage& image,
                                                           float confidence_threshold) {
    return ai::run_yolox_rgba(session, ai::image8_of(image, 4), confidence_threshold, nullptr);
}

Status AIImageProcessor::detector_ready() const {
    if (!yolox_session_) return Error(fmt::format("{} not loaded", ai::model_spec(ai::ModelKind::Detection).name));
    return {};
}

// A failure in the full, mirror or corner passes fails the whole call, whereas a failed CPU retry
// is only logged. The result is ordered by falling confidence.
Result<std::vector<Detection>> AIImageProcessor::detect_objects(const vips::VImage& image,
                                                                const DetectionOptions& options,
                                                                const CancelToken* cancel) const {
    using namespace ai;
    if (is_cancelled(cancel)) return Error("Cancelled");
    // Must come before the passes, which dereference yolox_session_.
    TRY(detector_ready());
    const auto start = std::chrono::steady_clock::now();
    const auto width = uint32_t(image.width()), height = uint32_t(image.height());
    const std::string_view ep = enum_name(hardware_config_.execution_provider);
    append_session_log(fmt::format("AI: Detecting objects in {}x{} image (EP={}, conf={:.2f}, overlap={:.2f}, "
                                   "mirror={}, tiles={})",
                                   width, height, ep, options.confidence_threshold, options.overlap_tolerance,
                                   options.mirror_scan, options.large_image_scan));

    Image8 rgba;
    TRY_ASSIGN(rgba, image8_of(image, 4, cancel));
    // The tracker is finished for failed passes too. The CPU retry below calls run_yolox_rgba
    // directly and so is not measured.
    auto measured_pass = [&](const Image8& img) {
        AiOpTracker tracker = AiOpTracker::start(std::string(kModel.measure_label));
        auto result = run_yolox_rgba(*yolox_session_, img, options.confidence_threshold, cancel);
        std::move(tracker).finish();
        return result;
    };

    std::vector<Detection> raw;
    TRY_ASSIGN(raw, measured_pass(rgba));
    append_session_log(fmt::format("AI: Full-image pass: {} raw detections", raw.size()));

    // An empty result may be true or come from the GPU path, so the same picture is tried once on
    // the CPU. One box from the full pass is enough to skip this. The session is built for this
    // retry alone and released after it.
    if (raw.empty() && hardware_config_.use_gpu && hardware_config_.execution_provider != ExecutionProvider::CPU) {
        if (is_cancelled(cancel)) return Error("Cancelled");
        if (auto path = retry_model_path(models_dir_)) {
            append_session_log("AI: Attempting YOLOX CPU fallback session from " + quote_path(*path));
            HardwareConfig cpu = hardware_config_;
            cpu.use_gpu = false;
            cpu.execution_provider = ExecutionProvider::CPU;
            auto session = build_ort_session(*path, cpu);
            if (!session) {
                append_session_log("AI: YOLOX CPU fallback session failed to load: " + session.error().full());
            } else if (auto retry = run_yolox_rgba(**session, rgba, options.confidence_threshold, cancel); !retry) {
                // A cancelled retry also arrives as an error; this check ends the call instead of
                // logging it as a failed inference.
                if (is_cancelled(cancel)) return Error("Cancelled");
                append_session_log("AI: YOLOX CPU fallback inference failed: " + retry.error().full());
            } else {
                append_session_log(fmt::format(
                    "AI: WARNING - GPU path returned 0 detections; CPU fallback recovered {} raw detections."
                    "                      Consider updating GPU drivers / ORT-DirectML stack if this persists.",
                    retry->size()));
                raw.insert(raw.end(), retry->begin(), retry->end());
            }
        }
    }

    if (options.mirror_scan) {
        if (is_cancelled(cancel)) return Error("Cancelled");
        std::vector<Detection> found;
        TRY_ASSIGN(found, measured_pass(mirror(rgba)));
        for (auto& d : found) d.bbox = unmirror_box(d.bbox);
        append_session_log(fmt::format("AI: Mirror-scan pass: {} raw detections", found.size()));
        raw.insert(raw.end(), found.begin(), found.end());
    }

    // The shorter side decides: 4000x1920 gets no crops, 4000x3000 does. Crops are shrunk less
    // than the full picture, on a side of 640 by 0.213 instead of 0.16, so small objects keep more
    // pixels.
    if (options.large_image_scan && std::min(width, height) > kLargeImageLimit) {
        if (is_cancelled(cancel)) return Error("Cancelled");
        size_t added = 0;
        for (const CornerCrop& crop : corner_crops(width, height)) {
            if (is_cancelled(cancel)) return Error("Cancelled");
            std::vector<Detection> found;
            TRY_ASSIGN(found, measured_pass(ai::crop(rgba, crop.x, crop.y, crop.width, crop.height)));
            for (auto& d : found) d.bbox = map_crop_box(d.bbox, crop, width, height);
            added += found.size();
            raw.insert(raw.end(), found.begin(), found.end());
        }
        append_session_log(fmt::format("AI: Tile passes added {} detections (total raw: {})", added, raw.size()));
    }

    // Runs after all passes, so an object found by several of them is reduced to its most
    // confident box when the boxes overlap enough.
    std::vector<Detection> kept = sort_and_suppress(std::move(raw), options.overlap_tolerance);
    append_session_log(fmt::format("AI: Detected {} objects in {}ms (EP={})", kept.size(), ms_since(start), ep));
    return kept;
}

}  // namespace tarnwick
