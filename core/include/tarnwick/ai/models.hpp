#pragma once
// The four networks behind the AI operations, each described once: the files it is found
// under, the tensors it takes and gives, the canvas sizes and thresholds the code feeds and
// reads, and the texts that name it in the session log, in errors and in measurements.
// Loading, pre- and post-processing, warm-ups and the README's model list all read this
// table, so dropping in another model means changing one entry.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::ai {

enum class ModelKind { Upscale, Segmentation, Detection, Face };

// Order of the colour planes of an input tensor.
enum class PlaneOrder { Rgb, Bgr };

struct InputSpec {
    std::string_view name;  // as the published model names it
    std::string_view shape;  // its shape, H/W where it follows the picture
    uint32_t side = 0;       // square canvas the picture is letterboxed onto; 0: the picture's own size
    uint32_t multiple = 1;   // each side padded up to a multiple of this
    PlaneOrder order = PlaneOrder::Rgb;
    float max = 1.0f;        // value of a full 8-bit sample (1: samples / 255; 255: raw bytes)
    float fill = 0.0f;       // canvas value outside the picture
};

struct OutputSpec {
    std::span<const std::string_view> names;  // in the model's order
    std::string_view shape;                   // of the outputs the code reads
};

// One warm-up inference after loading, on a flat [1, 3, side, side] input.
struct WarmupStep {
    std::string_view label;       // "YOLOX-S": its result lines
    std::string_view start_line;  // with {triggers}
    int64_t side = 0;
    uint32_t settle_ms = 0;       // wait before reading the GPU memory again
};

struct ModelSpec {
    ModelKind kind;
    std::string_view name;        // "YOLOX-S model": "... not loaded", loaded/failed/skipped lines
    std::string_view short_name;  // "YOLOX-S": lines about the session and its retries
    // File names in the models folder, first match wins; the first is the published name.
    std::span<const std::string_view> files;
    std::string_view loading_line;  // with {file} and {mb}
    std::string_view missing_line;  // with {dir}
    // Loaded whether or not the caller asked for it (the caller has no switch for it).
    bool always_loaded = false;
    // A session that fails to build on a GPU provider is built again on the CPU.
    bool cpu_retry = false;
    std::optional<WarmupStep> warmup;
    std::string_view measure_label;  // the measured operation's name in "AI-OP" lines
    std::string_view lock_poisoned;  // error when an earlier run panicked inside the session lock
    InputSpec input;
    OutputSpec output;
    uint32_t scale = 1;  // output pixels per input pixel along each side (upscaler)

    std::string_view file() const { return files.front(); }
};

// --- The upscaler: Swin2SR x4, any input size -------------------------------------------
inline constexpr std::array<std::string_view, 4> kUpscaleFiles = {
    "swin2sr-realworld-sr-x4-64-bsrgan-psnr.onnx",
    "swin2SR-realworld-sr-x4-64-bsrgan-psnr.onnx",
    "Swin2SR-realworld-sr-x4-64-bsrgan-psnr.onnx",
    "swin2sr-realworld-sr-x4-64-bsrgan-psnr-ONNX/onnx/model.onnx",
};
inline constexpr std::array<std::string_view, 1> kUpscaleOutputs = {"reconstruction"};

// --- Segmentation: U2-Net; the first of its seven masks is the one read ------------------
inline constexpr std::array<std::string_view, 1> kSegmentationFiles = {"u2net.onnx"};
inline constexpr std::array<std::string_view, 7> kSegmentationOutputs = {"1959", "1960", "1961", "1962",
                                                                         "1963", "1964", "1965"};

// --- Object detection: YOLOX-S, 80 COCO classes on three anchor grids --------------------
inline constexpr std::array<std::string_view, 1> kDetectionFiles = {"yolox_s.onnx"};
inline constexpr std::array<std::string_view, 1> kDetectionOutputs = {"output"};
inline constexpr uint32_t kDetectionClasses = 80;
inline constexpr uint32_t kDetectionRowWidth = 5 + kDetectionClasses;  // box, objectness, classes
inline constexpr uint32_t kDetectionStrides[3] = {8, 16, 32};
// Defaults of a detection request, also used by smart crop and the privacy blur.
inline constexpr float kDetectionConfidence = 0.25f;
inline constexpr float kDetectionOverlap = 0.45f;
// The detector's CPU retry also looks for its file where this variable points.
inline constexpr const char* kDetectionPathEnv = "TARNWICK_YOLO_MODEL_PATH";

// --- Face detection: YuNet (2023mar), three strides of class, objectness, box, landmarks -
inline constexpr std::array<std::string_view, 1> kFaceFiles = {"face_detection_yunet_2023mar.onnx"};
inline constexpr std::array<std::string_view, 12> kFaceOutputs = {
    "cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32",
    "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
inline constexpr uint32_t kFaceStrides[3] = {8, 16, 32};
// Outputs the decoder reads: class, objectness and box of each stride.
inline constexpr size_t kFaceOutputsRead = 9;
// Confidence: 0.6 unless given, always held within 0.3..0.9.
inline constexpr float kFaceConfidence = 0.6f;
inline constexpr float kFaceConfidenceMin = 0.3f;
inline constexpr float kFaceConfidenceMax = 0.9f;
inline constexpr float kFaceOverlap = 0.45f;

// Background removal: the mask threshold is 0.3 unless given, held within 0.1..0.7.
inline constexpr float kRemovalThreshold = 0.3f;
inline constexpr float kRemovalThresholdMin = 0.1f;
inline constexpr float kRemovalThresholdMax = 0.7f;

inline constexpr std::array<ModelSpec, 4> kModels = {{
    {ModelKind::Upscale, "Upscale model", "Upscale", kUpscaleFiles,
     "AI: Loading upscale model: {file} ({mb:.1f} MB)",
     "AI: Upscale model requested but no supported x4 model file was found", false, true,
     WarmupStep{"Upscale", "AI: Running upscale GPU warmup (triggers {triggers})...", 64, 250}, "Swin2SR Upscale",
     "Upscale session lock poisoned",
     InputSpec{"pixel_values", "[1, 3, H, W]", 0, 8, PlaneOrder::Rgb, 1.0f, 0.0f},
     OutputSpec{kUpscaleOutputs, "[1, 3, 4H, 4W] or [1, 4H, 4W, 3], 0..1"}, 4},
    {ModelKind::Segmentation, "Segmentation model", "Segmentation", kSegmentationFiles,
     "AI: Loading segmentation model ({file}, {mb:.1f} MB)", "AI: Segmentation model not found in {dir}", false,
     false, std::nullopt, "U2-Net Segmentation", "Segmentation session lock poisoned",
     InputSpec{"input.1", "[1, 3, 320, 320]", 320, 1, PlaneOrder::Rgb, 1.0f, 0.0f},
     OutputSpec{kSegmentationOutputs, "[1, 1, 320, 320], 0..1"}, 1},
    {ModelKind::Detection, "YOLOX-S model", "YOLOX-S", kDetectionFiles,
     "AI: Loading object detection model ({file}, {mb:.1f} MB)", "AI: YOLOX-S model not found in {dir} (optional)",
     false, false,
     WarmupStep{"YOLOX-S", "AI: Running YOLOX-S GPU warmup (640x640, triggers {triggers})...", 640, 100},
     "YOLOX-S Inference (640x640)", "YOLOX session lock poisoned",
     InputSpec{"images", "[1, 3, 640, 640]", 640, 1, PlaneOrder::Bgr, 255.0f, 114.0f},
     OutputSpec{kDetectionOutputs, "[1, 8400, 85]"}, 1},
    {ModelKind::Face, "YuNet face model", "YuNet", kFaceFiles,
     "AI: Loading face detection model (YuNet, {mb:.2f} MB)", "AI: YuNet face model not found in {dir} (optional)",
     true, false, std::nullopt, "YuNet Face Detection (640x640)", "Face session lock poisoned",
     InputSpec{"input", "[1, 3, 640, 640]", 640, 1, PlaneOrder::Bgr, 255.0f, 0.0f},
     OutputSpec{kFaceOutputs, "[1, (640 / stride)^2, 1 | 1 | 4 | 10]"}, 1},
}};

constexpr const ModelSpec& model_spec(ModelKind kind) { return kModels[static_cast<size_t>(kind)]; }

// Rows of the detector's output: one per anchor of its three grids.
constexpr uint32_t detection_rows() {
    const uint32_t side = model_spec(ModelKind::Detection).input.side;
    uint32_t rows = 0;
    for (uint32_t s : kDetectionStrides) rows += (side / s) * (side / s);
    return rows;
}

static_assert(model_spec(ModelKind::Upscale).kind == ModelKind::Upscale &&
                  model_spec(ModelKind::Segmentation).kind == ModelKind::Segmentation &&
                  model_spec(ModelKind::Detection).kind == ModelKind::Detection &&
                  model_spec(ModelKind::Face).kind == ModelKind::Face,
              "the table is indexed by kind");
static_assert(detection_rows() == 8400);

}  // namespace tarnwick::ai
