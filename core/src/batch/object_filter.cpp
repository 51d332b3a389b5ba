/*
 * Decides, for each listed file, whether it shows an object of a wanted class. The files are
 * decoded and run through one shared detector in parallel; each outcome goes to the sink as it
 * occurs, from whichever pool thread did the work, so the sink must accept concurrent calls in no
 * fixed order. The returned flags follow the order of the input list. They are returned only if
 * the run was not cancelled and no device lock failed, while a file that cannot be decoded or
 * examined is merely left out.
 */
#include "tarnwick/batch/object_filter.hpp"

#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "tarnwick/base/text.hpp"
#include "tarnwick/image/decode.hpp"

namespace tarnwick {

bool class_name_matches(std::string_view detected, std::string_view wanted) { return ascii_iequals(detected, wanted); }

bool matches_any_class(std::string_view detected, const std::vector<std::string>& wanted) {
    for (const auto& w : wanted)
        if (class_name_matches(detected, w)) return true;
    return false;
}

// Keeps the order of the detections and compares names without regard to ASCII case. An empty
// wanted list matches nothing, so every file would then count as not matched.
std::vector<Detection> matching_detections(const std::vector<Detection>& found,
                                           const std::vector<std::string>& wanted) {
    std::vector<Detection> out;
    for (const auto& d : found)
        if (matches_any_class(d.class_name, wanted)) out.push_back(d);
    return out;
}

Result<std::vector<bool>> filter_files_by_objects(const std::vector<std::filesystem::path>& files,
                                                  const ObjectFilter& filter, const CancelToken* cancel,
                                                  ObjectFilterSink& sink) {
    // Chars rather than bools: the elements of a vector<bool> share bytes, so tasks setting
    // neighbouring flags would race. Here each task writes only its own element.
    std::vector<char> keep(files.size(), 0);
    std::atomic<std::size_t> done{0};
    std::mutex fault_mutex;
    std::optional<Error> fault;
    const std::size_t total = files.size();

    auto one = [&](std::size_t i) {
        if (is_cancelled(cancel)) return;
        auto image = img::decode_file(files[i]);
        if (!image.ok()) {
            sink.load_failed(i, image.error());
        } else {
            Result<std::vector<Detection>> found = Error("");
            {
                // Keeps the device lock until the end of this block, so it covers the detection
                // but neither the decoding nor the calls to the sink.
                std::shared_ptr<void> held;
                if (filter.lock_device) {
                    auto lock = filter.lock_device();
                    if (!lock.ok()) {
                        std::lock_guard hold(fault_mutex);
                        // Only the first lock failure is kept. The file is then neither reported
                        // to the sink nor counted as checked, and the whole run returns this error
                        // at the end.
                        if (!fault) fault = std::move(lock).error();
                        return;
                    }
                    held = std::move(lock).value();
                }
                found = filter.detector->detect_objects(*image, filter.options, cancel);
            }
            // A detection that Ctrl+C or a closing window cut short says nothing of the file.
            if (is_cancelled(cancel)) return;
            if (!found.ok()) {
                sink.detection_failed(i, found.error());
            } else if (matching_detections(*found, filter.classes).empty()) {
                sink.not_matched(i);
            } else {
                keep[i] = 1;
                // The sink gets all detections of the file, not just those of a wanted class.
                sink.matched(i, *found);
            }
        }
        // fetch_add returns the count before this file, hence the + 1: the third of ten files to
        // finish reports 3 of 10. Threads may deliver these reports out of order.
        sink.checked(done.fetch_add(1) + 1, total);
    };
    // The process-wide default pool: one thread per processor the process may use.
    tbb::parallel_for(std::size_t(0), files.size(), [&](std::size_t i) { one(i); });

    // Read without the mutex because parallel_for has returned and no task is left. A lock failure
    // takes precedence over a cancel.
    if (fault) return std::move(*fault);
    if (is_cancelled(cancel)) return Error("Cancelled");
    return std::vector<bool>(keep.begin(), keep.end());
}

Result<std::shared_ptr<AIImageProcessor>> create_filter_detector(const std::filesystem::path& models_dir) {
    // A filter that cannot detect anything would drop every file: the run fails instead.
    return with_ready_detector(AIImageProcessor::create(models_dir, false, false, true));
}

// Folds a detector that was created but is not ready into the same error path as a failed
// creation, so callers see one context message for both.
Result<std::shared_ptr<AIImageProcessor>> with_ready_detector(Result<std::shared_ptr<AIImageProcessor>> created) {
    if (created.ok())
        if (auto ready = (*created)->detector_ready(); !ready.ok()) created = std::move(ready).error();
    if (!created.ok())
        return std::move(created).error().context("Failed to initialize AI processor for object detection");
    return created;
}

}  // namespace tarnwick
