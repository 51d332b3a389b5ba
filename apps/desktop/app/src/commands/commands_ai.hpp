#pragma once
// The AI operation commands (one operation of the AI image processor on one file, the
// result written in the format its extension names) and the object detection commands.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/layout.hpp"
#include "tarnwick/record/fwd.hpp"

#include "records/result_records.hpp"

#include "state.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_ai_commands(CommandTable& table);

enum class AiOperationCommand { Upscale, BlurBackground, RemoveBackground, SmartCrop, PrivacyBlur };

struct AiOperationRequest {
    AiOperationCommand command = AiOperationCommand::Upscale;
    std::string input_path;
    std::string output_path;
    uint32_t scale_factor = 0;  // Upscale
    float blur_strength = 0;    // BlurBackground, PrivacyBlur
};

// The arguments of the AI operation commands: the image and where its result goes, with the
// upscale's factor or a blur's strength.
struct AiImagePaths {
    std::string input_path;
    std::string output_path;
};
void tarnwick_describe(rec::Fields<AiImagePaths>& f);
struct AiUpscaleArgs : AiImagePaths {
    uint32_t scale_factor = 0;
};
void tarnwick_describe(rec::Fields<AiUpscaleArgs>& f);
struct AiBlurArgs : AiImagePaths {
    float blur_strength = 0;
};
void tarnwick_describe(rec::Fields<AiBlurArgs>& f);
// The arguments of the detection commands.
struct DetectArgs {
    std::string input_path;
};
void tarnwick_describe(rec::Fields<DetectArgs>& f);

// Runs the operation and writes its result; answers the output path as given. Errors, each
// around the worker's text: "Upscale error: {}", "Processing error: {}", "Crop error: {}",
// "Blur error: {}"; before that "Scale factor must be 2 or 4", "Input file not found: {}".
Result<std::string> run_ai_operation(const AppState& state, const AiOperationRequest& request);

// Encodes an image in the format the output path's extension names and writes it (replacing
// the file atomically; no folder is created). Error "Failed to save image: {}"; "Failed to
// save image: Cancelled" once `cancel` is raised during the encoding.
Status save_image_by_extension(const img::Image& image, const std::string& output_path,
                               const CancelToken* cancel = nullptr);

enum class DetectCommand { YoloxS, AiDetectObjects };
// Errors "Input file not found: {}", then the command's prefix ("Processing error: {}" or
// "Detection error: {}") around "Failed to load image: {}" or the detector failure text.
Result<std::vector<Detection>> detect_objects_command(const AppState& state, DetectCommand command,
                                                      const std::string& input_path);

}  // namespace tarnwick::desktop
