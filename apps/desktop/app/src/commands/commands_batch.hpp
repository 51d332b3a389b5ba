#pragma once
// The desktop batch: `convert_files_with_progress` (and `execute_batch_job`, which feeds it
// the files of a saved job) converts a list of batch items in parallel on a pool of its own,
// runs each item's AI steps under the GPU lock, reports every stage of every item as a
// "batch-progress" event and answers one result per item, in input order.
//
// Runs on the core's batch engine; cancellation is the application's cancel token, which
// `request_cancel` raises and every batch start lowers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/batch/batch_run.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/convert/process_file.hpp"

#include "records/argument_records.hpp"
#include "records/result_records.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_batch_commands(CommandTable& table);
// When the back end stops, raises the application's cancel token: a conversion or AI step
// under way (which watches that token, not the window) ends at its next check instead of
// running to its end while the program waits for it. Every batch start lowers it again.
void stop_work_when_closing(CommandTable& table);

// "batch-worker-{}" with the worker's index counted from 0.
std::string batch_worker_name(std::size_t index);

// The stage names of "batch-progress".
namespace stage {
inline constexpr const char* kNone = "";
inline constexpr const char* kUpscaling = "ai_upscaling";
inline constexpr const char* kBgBlur = "ai_bg_blur";
inline constexpr const char* kBgRemove = "ai_bg_remove";
inline constexpr const char* kSmartCrop = "ai_smart_crop";
inline constexpr const char* kPrivacyBlur = "ai_privacy_blur";
inline constexpr const char* kConverting = "converting";
inline constexpr const char* kThumbnail = "thumbnail";
}  // namespace stage

// One item's outcome: its conversion, or the text of its failure.
using ItemOutcome = Result<ConversionResult>;

// What every item of one run shares.
struct BatchContext {
    Shell* shell = nullptr;  // events go out through it; none: no events
    uint64_t total = 0;
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> successes{0};
    std::atomic<uint64_t> failures{0};
    std::shared_ptr<CancelToken> cancel;
    std::shared_ptr<PoisonMutex<>> gpu_lock;
    std::shared_ptr<const AIImageProcessor> processor;
    DetectionOptions tuning;
    // True once the window is closing: like a cancel request, no further item starts. (The
    // items' conversion and AI steps watch `cancel`, which the back end raises as it stops:
    // see stop_work_when_closing.)
    std::function<bool()> closing;

    struct Slot {
        std::mutex mutex;
        std::optional<ItemOutcome> outcome;
    };
    std::vector<Slot> slots;

    // Sends one "batch-progress" event with the counters as they are now.
    void emit_progress(const std::string& current_file, const char* stage_name, uint32_t tile,
                       uint32_t tiles, float file_progress) const;
};

// One file of a run, as the one-file step takes it: what a page's batch item and a saved
// job's file each become.
struct BatchFile {
    std::string input_path;
    // The request of the file, or the reason it fails without being read (its formats).
    Result<ProcessFileRequest> request = Error("");
    // Made from the first output after a success.
    std::optional<UIThumbnailConfig> thumbnail;
    // The output as planned: the thumbnail's source when the conversion names no output.
    std::string output_path;
    // Smart crop was asked for and the thumbnail turned it off (a warning in the log).
    bool smart_crop_dropped = false;
};

// Errors "Unsupported format: {}", "At least one target format must be specified".
Result<std::vector<OutputFormat>> batch_target_formats(const std::vector<std::string>& names);
BatchFile batch_file(const BatchItem& item);
std::vector<BatchFile> batch_files(const std::vector<BatchItem>& items);

struct PoolOutcome {
    std::vector<ItemOutcome> results;  // input order; "Cancelled" for items without a result
    uint64_t successes = 0;
    uint64_t failures = 0;
    bool completed = true;  // no item stopped at a cancel check
};

// The AI device lock as a hook of the one-file step: held around each AI step.
std::function<Result<std::shared_ptr<void>>()> ai_device_lock(std::shared_ptr<PoisonMutex<>> gpu_lock);

// A pool of `threads` workers for a desktop run (batch_thread_count gives them), named
// "batch-worker-{}" while they work for it.
BatchRunOptions batch_pool_options(std::size_t threads);

// The blocking part of a run: the pool over the items and the collected results.
// Errors: "Failed to create thread pool".
Result<PoolOutcome> run_batch_pool(BatchContext& ctx, const std::vector<BatchFile>& files, std::size_t threads);

// The whole run shared by `convert_files_with_progress` and `execute_batch_job`. Errors:
// "Lock error: {}", "Batch task error: {}". `closing` (when given) is asked at every point
// where a cancel request is: once it answers true the run ends like a cancelled one.
Result<BatchResult> run_batch_conversion(const std::vector<BatchFile>& files, Shell& shell, const AppState& state,
                                         std::function<bool()> closing = {});

}  // namespace tarnwick::desktop
