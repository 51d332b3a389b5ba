#pragma once
// The short commands answered on the spot: the cancel flag, path hand-back, output format
// suggestion, model queries and the GPU test.

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/hardware/hardware.hpp"
#include "tarnwick/record/fwd.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::desktop {

class CommandTable;
void register_short_commands(CommandTable& table);

struct LoadedModels {
    bool upscale = false;
    bool segmentation = false;
    bool yolox_s = false;
    bool operator==(const LoadedModels&) const = default;
};
void tarnwick_describe(rec::Fields<LoadedModels>& f);

struct ModelAvailability {
    bool yolox_s = false;
    bool modnet = false;
    bool u2net = false;
    bool operator==(const ModelAvailability&) const = default;
};
void tarnwick_describe(rec::Fields<ModelAvailability>& f);

LoadedModels loaded_models(const std::vector<AIOperation>& ops);
ModelAvailability model_availability(const std::vector<AIOperation>& ops);
// "gif" for animation, else "png" when quality is preferred, else "webp" for transparency,
// else "jpg".
std::string suggest_output_format(bool needs_transparency, bool needs_animation, bool prefer_quality);
// A GPU was found and the accelerator it gives is not the CPU.
bool gpu_usable(const HardwareInfo& info);

}  // namespace tarnwick::desktop
