#pragma once
// One batch run around the one-file step (process_file): the files of a run converted on a
// pool of their own, each with its request, the run's cancel token, its stages told to a
// sink, and one hook for the thumbnails made from the files.
//
// Two levels:
//  - run_batch_files: a list of files, each with its own request (the desktop's batch items,
//    a saved job's files), on the batch engine. The thread count and the image library's
//    threads per conversion are set here for every run.
//  - run_folder_batch: a folder's files (collected by the caller or by its own scan) into an
//    output folder that mirrors it: the optional object filter, the output plan (names,
//    collisions), the AI processor of the run, run_batch_files, then the optional thumbnails
//    pass over the output folder. The command line's `batch` and `job` build its request and
//    present its events.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/batch/object_filter.hpp"
#include "tarnwick/batch/output_plan.hpp"
#include "tarnwick/convert/process_file.hpp"

namespace tarnwick {

// One file of a run: its path (as the events name it) and its request, or the reason it
// fails without being read.
struct BatchRunFile {
    std::filesystem::path input;
    Result<ProcessFileRequest> request = Error("");
    // Made (with its parents) as the file begins; its error fails the file with the
    // system's text.
    std::optional<std::filesystem::path> make_folder;
    // Left out of the run: it neither starts nor counts, and nothing is told of it.
    bool skip = false;
};

// The one hook through which a run makes its files' thumbnails, at one of two moments: from
// the upright pixels about to be converted (after the AI steps), or from the conversion's
// result once it succeeded.
class BatchThumbnails {
public:
    virtual ~BatchThumbnails() = default;
    // Whether file `index` has a thumbnail made from its pixels (the file is then decoded
    // even without AI steps); an error of `from_pixels` fails the file before its conversion.
    virtual bool wants_pixels(std::size_t /*index*/) const { return false; }
    virtual Status from_pixels(std::size_t /*index*/, const img::Image& /*pixels*/) { return {}; }
    // After a successful conversion, before the file's outcome is told; it cannot fail the file.
    virtual void from_result(std::size_t /*index*/, const ConversionResult& /*result*/) {}
};

// What the outside sees of each file, on the file's worker thread.
class BatchRunSink {
public:
    virtual ~BatchRunSink() = default;
    // The file begins (before its first cancel check).
    virtual void started(std::size_t /*index*/) {}
    // The stages of the file, asked for once as it begins; none: not told.
    virtual std::unique_ptr<FileStageSink> stages(std::size_t /*index*/) { return nullptr; }
    // A file that ran to an outcome: converted, or failed (a conversion or AI step that the
    // cancel token stopped fails with "Cancelled" in its message).
    virtual void finished(std::size_t /*index*/, const Result<ConversionResult>& /*outcome*/) {}
    // A file stopped at a cancel check, before it began or between its stages: neither a
    // success nor a failure, and no further file starts.
    virtual void stopped(std::size_t /*index*/) {}
};

struct BatchRunOptions {
    // Pool threads, as batch_thread_count gives them.
    std::size_t threads = 1;
    const CancelToken* cancel = nullptr;
    // Besides the token: no further file starts once this answers true.
    std::function<bool()> stop_starting;
    // A file stopped between its stages after it began (a cancel request that came while an
    // AI step ran) is a failure "Cancelled" when true; with false it is only stopped.
    bool count_stops_after_start = true;
    const FileAi* ai = nullptr;
    std::function<Result<std::shared_ptr<void>>()> lock_ai_device;
    BatchThumbnails* thumbnails = nullptr;
    // On each pool worker (0..threads-1) before its first file and after its last.
    std::function<void(std::size_t worker)> on_worker_start;
    std::function<void(std::size_t worker)> on_worker_end;
};

struct BatchRunTotals {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t stopped = 0;      // at a cancel check
    std::uint64_t not_started = 0;  // after a stop
    bool completed() const { return stopped == 0 && not_started == 0; }
};

// Pool threads for `files` files: `requested` (0: as many as there are processors the
// process may use), never more than those processors, nor the files (at least 1), nor `cap`
// when one is given.
std::size_t batch_thread_count(std::uint64_t requested, std::size_t files, std::size_t cap = 0);

// Runs every file through process_file; a file's failure never stops the others, a stop at
// a cancel check stops the run from starting more. While files run side by side each
// conversion keeps to one image thread, so that threads do not multiply.
// Errors: "Failed to configure thread pool" (the pool's error as cause).
Result<BatchRunTotals> run_batch_files(const std::vector<BatchRunFile>& files, const BatchRunOptions& options,
                                       BatchRunSink& sink);

// ---- a folder into an output folder ------------------------------------------------------

// The models a run's AI steps need; none: the run has no processor.
struct ModelGroups {
    bool upscale = false, segmentation = false, detection = false;
    bool any() const { return upscale || segmentation || detection; }
};

class FolderThumbnailSink;

// The files of a run found by the run itself: the images of the input folder (below it with
// `recursive`) whose names fit `pattern`, the output folder left out.
struct FolderScan {
    bool recursive = false;
    std::optional<std::string> pattern;
};

// A thumbnails pass over the output folder once every file of the run converted (see
// make_folder_thumbnails), its lines told to `sink`.
struct FolderThumbnailPass {
    std::uint32_t width = 0, height = 0;
    std::function<DetectionOptions()> options;
    FolderThumbnailSink* sink = nullptr;
};

struct FolderBatchRequest {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    // In the order they are converted; collected by the caller, by its own scan rules, or by
    // the run when `scan` is given.
    std::vector<std::filesystem::path> files;
    std::optional<FolderScan> scan;
    ImageFormat format = ImageFormat::WebP;
    // What each file asks for (its paths and format are filled in per file): with the run's
    // AI processor, and without one (no models wanted, or the processor could not be made).
    ProcessFileRequest with_ai;
    ProcessFileRequest without_ai;
    // Only the files in which the detector finds one of these classes are converted; empty:
    // no filter. The filter's detector is made for it and gone before the conversion starts.
    std::vector<std::string> filter_classes;
    DetectionOptions filter_options;
    // The run's AI processor: made after the filter with these models.
    ModelGroups models;
    std::filesystem::path models_dir;
    // A processor that cannot be made: the run goes on without AI (told to the sink), or each
    // file that asks for AI steps fails with the processor's error.
    bool convert_without_ai_when_unavailable = true;
    // The processor must have its object detector (a detection gate of the thumbnails):
    // without it the run ends before any file with "Failed to initialize AI processor for
    // object detection".
    bool detector_required = false;
    // Pool threads asked for (none: one per processor); a run with a processor and this set
    // has one thread.
    std::optional<std::uint64_t> threads;
    bool one_thread_with_ai = true;
    // Thumbnails beside the outputs, under this folder (the outputs' paths below the output
    // folder, moved there, given free names).
    std::optional<std::filesystem::path> thumbnail_root;
    BatchThumbnails* thumbnails = nullptr;
    // The processor is shut down when the run ends, followed by a pause, so that the device
    // has let go of it before the next phase.
    bool shut_down_processor = true;
    std::optional<FolderThumbnailPass> folder_thumbnails;
    const CancelToken* cancel = nullptr;
};

struct FolderBatchResult {
    // The scan found no file, or the filter left none: nothing was converted.
    bool nothing_found = false;
    bool nothing_matched = false;
    BatchRunTotals totals;
};

// What a folder batch tells, in this order: the filter and its files, the plan, the AI
// processor and the thread count, then every file (BatchRunSink), then the end of the
// conversion (before the processor is released).
class FolderBatchSink : public BatchRunSink, public ObjectFilterSink {
public:
    // The files the run's own scan found (none: the run ends there).
    virtual void found(const std::vector<std::filesystem::path>& /*files*/) {}
    virtual void filter_started(const std::vector<std::string>& /*classes*/) {}
    virtual void filter_finished(std::size_t /*matched*/) {}
    // The files are those that go on, the plan is theirs.
    virtual void planned(const std::vector<std::filesystem::path>& /*files*/, const BatchOutputPlan& /*plan*/,
                         const DerivedOutputPlan* /*thumbnails*/) {}
    // The conversion phase begins (its clock and measures start here, before the AI set-up).
    virtual void conversion_started() {}
    // The run's processor, or why it could not be made (only when models were wanted), and
    // the lock each AI use takes.
    virtual void ai_ready(const Result<std::shared_ptr<AIImageProcessor>>& /*processor*/,
                          const std::function<Result<std::shared_ptr<void>>()>& /*lock_device*/) {}
    // The pool's size, and the threads asked for.
    virtual void threads_chosen(std::size_t /*threads*/, std::optional<std::uint64_t> /*asked*/, bool /*with_ai*/) {}
    // Every file has ended; the processor is still held.
    virtual void conversion_finished(const BatchRunTotals& /*totals*/) {}
    // The processor was still used elsewhere when the run let go of it.
    virtual void processor_still_referenced() {}
    // The thumbnails pass (folder_thumbnails) begins, and how it ended: the thumbnails made,
    // or its error (a stop by the cancel token ends the run instead).
    virtual void thumbnails_started() {}
    virtual void thumbnails_finished(const Result<std::size_t>& /*made*/) {}
};

// Errors: the scan's; "Cancelled" when the scan, the filter or the thumbnails pass was
// stopped; the filter's or a required detector ("Failed to initialize AI processor for
// object detection"); the pool's.
Result<FolderBatchResult> run_folder_batch(const FolderBatchRequest& request, FolderBatchSink& sink);

// ---- thumbnails of a folder --------------------------------------------------------------

class FolderThumbnailSink {
public:
    virtual ~FolderThumbnailSink() = default;
    virtual void load_failed(const std::string& /*label*/, const Error&) {}
    virtual void detection_failed(const std::string& /*label*/, const Error&) {}
    virtual void render_failed(const std::string& /*label*/, const Error&) {}
    virtual void save_failed(const std::string& /*label*/, const Error&) {}
    virtual void written(const std::string& /*label*/, std::size_t /*detections*/) {}
};

// One JPEG thumbnail (quality 75) of every image below `folder` (at every depth; earlier
// thumbnails left out) in its folder "thumbnails", named "{stem}_thumb.jpg": cut to the box
// and centred on the most confident detected object, or the centre crop without one.
// Returns the number written. Errors: "Failed to create thumbnails directory", the walk's,
// "Failed to initialize AI processor for smart thumbnails", "Cancelled".
Result<std::size_t> make_folder_thumbnails(const std::filesystem::path& folder, std::uint32_t width,
                                           std::uint32_t height, const std::function<DetectionOptions()>& options,
                                           const std::filesystem::path& models_dir, const CancelToken* cancel,
                                           FolderThumbnailSink& sink);

}  // namespace tarnwick
