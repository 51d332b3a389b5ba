#pragma once
// The AI image processor: finds the ONNX models in a models folder, builds one guarded
// inference session per model, and runs the AI operations on them (object and face
// detection, privacy blur, smart crop, tiled upscaling, segmentation and background
// operations). Construction never fails: a model that is missing or fails to load stays
// absent and the operation that needs it reports its own "not loaded" error.
//
// Images are libvips images in any pixel layout. Every operation runs on the caller's
// thread; the processor is read-only after construction and may be shared by threads.

#include <vips/vips8>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ai/models.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/progress.hpp"
#include "tarnwick/image/detection.hpp"
#include "tarnwick/hardware/hardware.hpp"

namespace tarnwick {

namespace ai {
struct ProcessorBuilder;
}

// ----------------------------------------------------------------------------------------
// Model sessions
// ----------------------------------------------------------------------------------------

// A dense float tensor copied out of (or into) a model run.
struct FloatTensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

// One ONNX Runtime session guarded by a mutex of its own. The mutex is marked poisoned when
// a holder leaves through an exception; every later run then fails with the caller's text.
class ModelSession {
public:
    struct Impl;
    explicit ModelSession(std::unique_ptr<Impl> impl);
    ~ModelSession();
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    // Runs the model with `input` bound to its first input by position. The input value is
    // built before the lock is taken; the lock is held for the run and the copy of the
    // outputs only. `all_outputs` false copies the first output only. A poisoned lock fails
    // with `poisoned_text`; errors of the runtime are passed through unchanged.
    // A raised `cancel` (null: the run cannot be cancelled) stops the run between two of the
    // model's operators, within a few tens of milliseconds, and the run fails with
    // "Cancelled"; a token raised before the run starts fails it the same way.
    Result<std::vector<FloatTensor>> run(FloatTensor& input, bool all_outputs,
                                         std::string_view poisoned_text, const CancelToken* cancel);

    // The same with the first output handed to `read` where the runtime left it, without a
    // copy (an upscaled tile's output is sixteen times its input): `read` gets the shape and
    // the floats, runs under the lock, and its error is the run's.
    using OutputReader = std::function<Status(const std::vector<int64_t>& shape, const float* data, size_t count)>;
    Status run_first_output(FloatTensor& input, std::string_view poisoned_text, const CancelToken* cancel,
                            const OutputReader& read);

    // Runs `fn` while holding the session's lock (poisoned lock: `poisoned_text`). An
    // exception thrown by `fn` marks the lock poisoned and propagates.
    Status with_lock(std::string_view poisoned_text, const std::function<void()>& fn);

    bool poisoned() const;
    // Names of the model's inputs and outputs, in the model's order.
    const std::vector<std::string>& input_names() const;
    const std::vector<std::string>& output_names() const;

private:
    std::unique_ptr<Impl> impl_;
};

using SharedSession = std::shared_ptr<ModelSession>;

// Builds one session for a model file with the processor's session settings (graph
// optimisation level 3, max_threads intra-operation threads, DirectML only when asked for
// and available). Errors: "Failed to create ORT session builder: {}", "Failed to set ORT
// optimization level: {}", "Failed to set ORT intra threads: {}", "Failed to load model {}: {}".
Result<SharedSession> build_ort_session(const std::filesystem::path& model_path,
                                        const HardwareConfig& config);

// Sets up the process-wide ONNX Runtime environment (log identifier "tarnwick") when it
// does not exist yet. The first caller decides its settings.
Status ensure_ort_environment();

// ----------------------------------------------------------------------------------------
// Detection records
// ----------------------------------------------------------------------------------------

struct DetectionOptions {
    float confidence_threshold = ai::kDetectionConfidence;
    float overlap_tolerance = ai::kDetectionOverlap;
    bool mirror_scan = false;
    bool large_image_scan = false;
};

struct AiSettings;

// The detector's tuning as the user set it in the AI section of the settings.
DetectionOptions detection_options_from(const AiSettings& ai);

extern const std::array<const char*, 80> COCO_CLASS_NAMES;

// Intersection over union of two boxes (NaN for two zero-area boxes that touch).
float box_iou(const BoundingBox& a, const BoundingBox& b);

// The boxes of the vehicle classes (car, motorcycle, bus, truck), in list order.
std::vector<BoundingBox> vehicle_boxes(const std::vector<Detection>& detections);

// ----------------------------------------------------------------------------------------
// The processor
// ----------------------------------------------------------------------------------------

struct DeviceInfo {
    std::string device_type;         // "GPU", "CPU"; "None" in the placeholder
    std::string device_name;
    bool supports_gpu = false;
    std::string execution_provider;  // e.g. "CPU Execution Provider"; "N/A" in the placeholder
    bool operator==(const DeviceInfo&) const = default;
};

enum class AIOperation {
    Upscale2x,
    Upscale4x,
    BlurBackground,
    RemoveBackground,
    DetectObjects,
    SmartCrop,
    PrivacyBlur,
};
// Names: the variant names ("SmartCrop").
inline constexpr auto kAIOperationTable = make_enum_table<AIOperation>(
    "AIOperation", {{AIOperation::Upscale2x, "Upscale2x"},
                    {AIOperation::Upscale4x, "Upscale4x"},
                    {AIOperation::BlurBackground, "BlurBackground"},
                    {AIOperation::RemoveBackground, "RemoveBackground"},
                    {AIOperation::DetectObjects, "DetectObjects"},
                    {AIOperation::SmartCrop, "SmartCrop"},
                    {AIOperation::PrivacyBlur, "PrivacyBlur"}});
constexpr const auto& tarnwick_enum(AIOperation) { return kAIOperationTable; }

// Appends one "AI: ..." line to the session log and emits it as an info record.
void ai_log_line(const std::string& message);

class AIImageProcessor {
public:
    // Builds the processor: probes the hardware, builds the sessions of the wanted models
    // (the face model whenever its file is present), warms up the upscaler and detector.
    // Never fails; a model that cannot be loaded stays absent. TWK_AI_LOAD ("all"/"none")
    // overrides the three flags.
    static Result<std::shared_ptr<AIImageProcessor>> create(const std::filesystem::path& models_dir,
                                                            bool load_upscale, bool load_segmentation,
                                                            bool load_detection);
    // The placeholder without models (device "AI Models Not Available").
    static std::shared_ptr<AIImageProcessor> unavailable();

    ~AIImageProcessor();
    AIImageProcessor(const AIImageProcessor&) = delete;
    AIImageProcessor& operator=(const AIImageProcessor&) = delete;

    std::vector<AIOperation> available_operations() const;
    DeviceInfo device_info() const { return device_info_; }
    const HardwareConfig& hardware_config() const { return hardware_config_; }
    std::optional<uint64_t> vram_budget_mb() const { return vram_budget_mb_; }
    const std::optional<std::filesystem::path>& models_dir() const { return models_dir_; }

    const SharedSession& upscale_session() const { return upscale_session_; }
    const SharedSession& segmentation_session() const { return segmentation_session_; }
    const SharedSession& yolox_session() const { return yolox_session_; }
    const SharedSession& face_session() const { return face_session_; }

    // Releases the detector, segmentation and upscaler sessions (run by the destructor).
    void shutdown();

    // --- Object detection --------------------------------------------------------------
    // Whether the object detector's model is loaded; the error names the model.
    Status detector_ready() const;
    Result<std::vector<Detection>> detect_objects(const vips::VImage& image,
                                                  const DetectionOptions& options,
                                                  const CancelToken* cancel = nullptr) const;
    // One model pass over one image; detections in row order. Takes the session's lock.
    static Result<std::vector<Detection>> run_yolox(ModelSession& session, const vips::VImage& image,
                                                    float confidence_threshold);

    // --- Faces and privacy blur --------------------------------------------------------
    // Face rectangles grown by 20 % per side, largest first.
    Result<std::vector<BoundingBox>> detect_faces(const vips::VImage& image,
                                                  std::optional<float> face_confidence,
                                                  const CancelToken* cancel = nullptr) const;
    // Blurs faces and vehicles with a Gaussian of sigma `strength`; RGBA result, or an
    // unchanged copy when nothing was found.
    Result<vips::VImage> privacy_blur(const vips::VImage& image, float strength,
                                      std::optional<float> face_confidence,
                                      const CancelToken* cancel = nullptr) const;

    // --- Smart crop --------------------------------------------------------------------
    Result<vips::VImage> smart_crop(const vips::VImage& image, const CancelToken* cancel = nullptr) const;

    // --- Tiled upscaling (ai_upscale.cpp) ----------------------------------------------
    // ×2 or ×4; result 8-bit RGB.
    Result<vips::VImage> upscale(const vips::VImage& image, uint32_t factor, const CancelToken* cancel = nullptr,
                                 const ProgressSink& progress = {}) const;
    Result<vips::VImage> upscale_tiled(const vips::VImage& image, const CancelToken* cancel,
                                       const ProgressSink& progress) const;
    static Result<vips::VImage> upscale_tile(ModelSession& session, const vips::VImage& tile_rgb);
    uint32_t choose_tile_size(uint32_t width, uint32_t height) const;

    // --- Segmentation and background (ai_segmentation.cpp) -----------------------------
    // 8-bit one-band mask of the image's size; 255 foreground.
    Result<vips::VImage> segment_foreground(const vips::VImage& image, const CancelToken* cancel = nullptr) const;
    Result<vips::VImage> blur_background(const vips::VImage& image, float strength,
                                         const CancelToken* cancel = nullptr) const;
    Result<vips::VImage> remove_background(const vips::VImage& image, std::optional<float> threshold,
                                           const CancelToken* cancel = nullptr) const;

private:
    friend struct ai::ProcessorBuilder;
    AIImageProcessor() = default;
    // The member that holds the session of a model.
    SharedSession& session_slot(ai::ModelKind kind);

    std::optional<uint64_t> vram_budget_mb_;
    HardwareConfig hardware_config_;
    DeviceInfo device_info_;
    std::optional<std::filesystem::path> models_dir_;
    SharedSession upscale_session_;
    SharedSession segmentation_session_;
    SharedSession yolox_session_;
    SharedSession face_session_;
};

// Tile size fixed by TARNWICK_TILE_SIZE (whole numbers 256..4096), if any.
std::optional<uint32_t> tile_size_override();
// Ladder entries strictly smaller than `tile`, descending.
std::vector<uint32_t> smaller_tile_sizes(uint32_t tile);

// Sharpens the luma of an 8-bit RGB image (USM_AMOUNT, USM_THRESHOLD override).
vips::VImage unsharp_mask_luma(const vips::VImage& rgb, float sigma, float amount);
// Pushes strong-edge pixels towards black or white (TEXT_SNAP_WIDTH, TEXT_SNAP_BLEND).
vips::VImage text_snap(const vips::VImage& rgb);

}  // namespace tarnwick
