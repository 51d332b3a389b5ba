#pragma once
// The AI steps of a thumbnail run backed by the models folder: each step builds a processor
// when it runs and releases it when done, so a thumbnail without AI loads no model.

#include <filesystem>
#include <optional>

#include "tarnwick/convert/thumbnail_job.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick {

// `models_dir` absent: "models" beside the running program. Detection takes its tuning
// (overlap, mirror and large-image scans) from `ai`.
ThumbnailAi thumbnail_ai_from_models(const AiSettings& ai, std::optional<std::filesystem::path> models_dir = {});

}  // namespace tarnwick
