#pragma once
// The AI subcommands (ai-upscale, ai-blur, ai-remove-background, ai-detect) and the
// services they share: the models check and the JSON form of detections.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Finds the models folder, refuses a folder that does not exist (with its explanation on
// standard error unless quiet) and creates a processor with only the requested models.
Result<std::shared_ptr<AIImageProcessor>> ensure_ai_models(bool upscale, bool segmentation,
                                                           bool detection, bool quiet);

// Detections as a pretty JSON array (two-space indent), "[]" when empty.
std::string serialize_detections(const std::vector<Detection>& detections);

Status run_ai_upscale(const std::filesystem::path& input, const std::filesystem::path& output,
                      std::uint32_t scale, bool quiet);
Status run_ai_blur(const std::filesystem::path& input, const std::filesystem::path& output,
                   float strength, bool quiet);
Status run_ai_remove_background(const std::filesystem::path& input,
                                const std::filesystem::path& output, bool quiet);
Status run_ai_detect(const std::filesystem::path& input, const std::string& output, bool quiet);

}  // namespace tarnwick::cli
