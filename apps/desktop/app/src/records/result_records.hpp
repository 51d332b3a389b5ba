#pragma once
// Records the back end answers with (and the "batch-progress" payload). They are written
// only, compactly, NaN and infinities as null.

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/jobs/job_scan.hpp"
#include "tarnwick/record/fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
// The channel forms of the AI service's device information and detections: the desktop
// program is their only writer.
void tarnwick_describe(rec::Fields<DeviceInfo>& f);
void tarnwick_describe(rec::Fields<BoundingBox>& f);
void tarnwick_describe(rec::Fields<Detection>& f);
}  // namespace tarnwick

namespace tarnwick::desktop {

struct ImageProbe {
    std::string path;  // as the page gave it
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;  // the extension in lower case, or "unknown"
    bool has_exif = false;
};
void tarnwick_describe(rec::Fields<ImageProbe>& f);

// One element per item, in item order: the conversion's result, or the item's error text
// (its outermost message).
struct BatchResult {
    uint64_t total = 0;
    uint64_t successes = 0;
    uint64_t failures = 0;
    std::vector<Result<ConversionResult>> results;
};
void tarnwick_describe(rec::Fields<BatchResult>& f);

struct ValidationResult {
    bool valid = true;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::vector<std::string> suggestions;
    bool operator==(const ValidationResult&) const = default;
};
void tarnwick_describe(rec::Fields<ValidationResult>& f);

enum class ConflictType { MultipleBackgroundOps, UnnecessaryUpscale, IncompatibleFormat, MissingModel };
inline constexpr auto kConflictTypeTable = make_enum_table<ConflictType>(
    "ConflictType", {{ConflictType::MultipleBackgroundOps, "MultipleBackgroundOps"},
                     {ConflictType::UnnecessaryUpscale, "UnnecessaryUpscale"},
                     {ConflictType::IncompatibleFormat, "IncompatibleFormat"},
                     {ConflictType::MissingModel, "MissingModel"}});
constexpr const auto& tarnwick_enum(ConflictType) { return kConflictTypeTable; }

enum class WarningType { PerformanceImpact, QualityLoss, ModelNotOptimal };
inline constexpr auto kWarningTypeTable = make_enum_table<WarningType>(
    "WarningType", {{WarningType::PerformanceImpact, "PerformanceImpact"},
                    {WarningType::QualityLoss, "QualityLoss"},
                    {WarningType::ModelNotOptimal, "ModelNotOptimal"}});
constexpr const auto& tarnwick_enum(WarningType) { return kWarningTypeTable; }

struct PipelineConflict {
    ConflictType conflict_type = ConflictType::MultipleBackgroundOps;
    std::string message;
    std::string suggestion;
    bool operator==(const PipelineConflict&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineConflict>& f);

struct PipelineWarning {
    WarningType warning_type = WarningType::PerformanceImpact;
    std::string message;
    bool operator==(const PipelineWarning&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineWarning>& f);

struct PipelineOptimization {
    std::string description;
    uint64_t time_savings_ms = 0;
    bool operator==(const PipelineOptimization&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineOptimization>& f);

struct PipelineValidation {
    bool is_valid = true;
    std::vector<PipelineConflict> conflicts;
    std::vector<PipelineWarning> warnings;
    std::vector<PipelineOptimization> optimizations;
    uint64_t total_estimated_time_ms = 0;
    bool operator==(const PipelineValidation&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineValidation>& f);

struct PipelineStage {
    uint8_t stage_number = 0;
    std::string stage_name;
    std::vector<std::string> operations;
    uint64_t estimated_time_ms = 0;
    bool requires_gpu = false;
    std::optional<std::string> model_required;  // null when no model is needed
    bool operator==(const PipelineStage&) const = default;
};
void tarnwick_describe(rec::Fields<PipelineStage>& f);

// The "batch-progress" payload.
struct BatchProgress {
    uint64_t processed = 0;
    uint64_t total = 0;
    uint64_t successes = 0;
    uint64_t failures = 0;
    std::string current_file;
    std::string stage;  // empty between steps
    uint32_t current_tile = 0;
    uint32_t total_tiles = 0;
    float file_progress = 0;  // 0.0 to 1.0
    bool operator==(const BatchProgress&) const = default;
};
void tarnwick_describe(rec::Fields<BatchProgress>& f);

// Compact texts of the results that command bodies send themselves (the others go through
// the command table). Fail only for a path that is not valid UTF-8.
Result<std::string> conversion_result_to_json(const ConversionResult& r);
Result<std::string> batch_result_to_json(const BatchResult& r);
Result<std::string> scan_result_to_json(const ScanResult& r);
Result<std::string> batch_progress_to_json(const BatchProgress& p);

}  // namespace tarnwick::desktop
