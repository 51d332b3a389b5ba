#pragma once
// Internals of the AI operations, shared between their source files and reachable by the
// core's tests: geometry of the model canvases, decoding of model outputs, suppression,
// and construction of a processor from a given hardware probe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_image.hpp"
#include "ai/ai_image_math.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/hardware/hardware.hpp"

namespace tarnwick::ai {

inline constexpr const char* kTarget = "tarnwick_core::ai_pipeline";
// Side of the square canvas of both detectors.
inline constexpr uint32_t kModelSide = model_spec(ModelKind::Detection).input.side;

// Where an image lies on a 640 x 640 model canvas.
struct Letterbox {
    float scale = 1.0f;        // s
    uint32_t width = 0;        // w'
    uint32_t height = 0;       // h'
    uint32_t pad_x = 0;        // placement column
    uint32_t pad_y = 0;        // placement row
    float dx = 0.0f;           // exact half of the horizontal margin (decoding)
    float dy = 0.0f;
};
// Detector canvas: sizes rounded and clamped to 1..640, offsets truncated halves.
Letterbox yolox_letterbox(uint32_t width, uint32_t height);
// Face canvas: sizes truncated (a very thin image can give 0), offsets integer halves.
Letterbox yunet_letterbox(uint32_t width, uint32_t height);

// Writes a resized RGB or RGBA buffer into a planar [1, 3, 640, 640] tensor at
// (pad_x, pad_y), blue plane first (the tensor keeps its fill outside the image).
void fill_bgr_planar(float* tensor, const Image8& resized, uint32_t pad_x, uint32_t pad_y);

// Decodes the detector's [1, N, 85] output into detections in row order.
// Fewer than three dimensions: no detections; rows that cannot hold 85 values: an error.
Result<std::vector<Detection>> decode_yolox(const FloatTensor& output, const Letterbox& box, uint32_t width,
                                            uint32_t height, float threshold);
// Stable sort by confidence, highest first, then class-blind suppression above `tolerance`.
std::vector<Detection> sort_and_suppress(std::vector<Detection> raw, float tolerance);

// Mapping of passes back to the whole image.
BoundingBox unmirror_box(const BoundingBox& box);
struct CornerCrop {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
// The four corner crops (top left, top right, bottom left, bottom right) of a large image.
std::vector<CornerCrop> corner_crops(uint32_t width, uint32_t height);
BoundingBox map_crop_box(const BoundingBox& box, const CornerCrop& crop, uint32_t width, uint32_t height);

// Face model: threshold from the optional confidence, candidate decoding, suppression.
float face_threshold(std::optional<float> face_confidence);
// Fails when the outputs do not have the three-scale layout of the face model.
Result<std::vector<BoundingBox>> decode_yunet(const std::vector<FloatTensor>& outputs, const Letterbox& box,
                                      uint32_t width, uint32_t height, float threshold);
std::vector<BoundingBox> suppress_faces(std::vector<BoundingBox> candidates);

// Pixel rectangle of a region to blur: (x0, y0, width, height), clipped to the image.
struct PixelRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
PixelRect blur_region(const BoundingBox& box, uint32_t width, uint32_t height);

// Smart crop: the subject (a person first; later entries win ties), and its crop.
const Detection* choose_subject(const std::vector<Detection>& detections);
PixelRect smart_crop_rect(const BoundingBox& subject, uint32_t width, uint32_t height);
// Copies the rectangle (limited to the image) into a new 8-bit RGBA image; an empty
// rectangle is an error.
Result<vips::VImage> cut_out(const vips::VImage& image, const PixelRect& rect);

// Verdict text of a successful warm-up.
std::string warmup_verdict(ExecutionProvider provider, uint64_t elapsed_ms, std::optional<int64_t> vram_change);

// Saturating truncation toward zero (NaN and negatives give 0).
uint32_t trunc_u32(double value);
using aimath::shape_text;  // "[1, 3, 640, 640]"

// Builds a processor as AIImageProcessor::create does, from a given probe.
std::shared_ptr<AIImageProcessor> build_processor(const HardwareInfo& hardware,
                                                  const std::filesystem::path& models_dir, bool load_upscale,
                                                  bool load_segmentation, bool load_detection);

}  // namespace tarnwick::ai
