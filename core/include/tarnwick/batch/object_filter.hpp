#pragma once
// Keeping the files of a batch in which the object detector finds one of the wanted classes,
// and the one rule by which a detected class name is matched against a wanted one.
//
//   struct Lines : ObjectFilterSink { void matched(size_t i, const std::vector<Detection>& d) override {...} };
//   auto keep = filter_files_by_objects(files, {.classes = {"dog"}, .options = o, .detector = p}, &cancel, lines);

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick {

// Class names compared as the detector writes them against a user's: same length, equal
// after mapping A-Z onto a-z; nothing else is folded and a part of a name never matches
// ("Dog" matches "dog", "cat" does not match "cats").
bool class_name_matches(std::string_view detected, std::string_view wanted);
bool matches_any_class(std::string_view detected, const std::vector<std::string>& wanted);
// The detections whose class is wanted, in the detector's order (repeats kept).
std::vector<Detection> matching_detections(const std::vector<Detection>& found, const std::vector<std::string>& wanted);

struct ObjectFilter {
    std::vector<std::string> classes;
    DetectionOptions options;
    std::shared_ptr<const AIImageProcessor> detector;
    // Taken around each detection when the detector serves other work too (the holder
    // releases it); its error ends the filter with that error.
    std::function<Result<std::shared_ptr<void>>()> lock_device;
};

// What happens to each file, on the thread that looked at it; files are looked at in
// parallel, so calls for different files come in any order.
class ObjectFilterSink {
public:
    virtual ~ObjectFilterSink() = default;
    virtual void load_failed(std::size_t /*index*/, const Error& /*decoder's error*/) {}
    virtual void detection_failed(std::size_t /*index*/, const Error& /*detector's error*/) {}
    // `found` is every detection of the file (at least one of them is wanted).
    virtual void matched(std::size_t /*index*/, const std::vector<Detection>& /*found*/) {}
    virtual void not_matched(std::size_t /*index*/) {}
    // After each file, whatever its outcome: `done` counts the files looked at so far (each
    // value from 1 to `total` is seen once).
    virtual void checked(std::size_t /*done*/, std::size_t /*total*/) {}
};

// Whether each file shows a wanted class, in the order of `files`. Each file is decoded and
// looked at once, on the process-wide pool; a file that cannot be decoded or checked is not
// kept. Once `cancel` is raised no further file is looked at and the filter answers
// "Cancelled"; a device lock that fails ends it with the lock's error.
Result<std::vector<bool>> filter_files_by_objects(const std::vector<std::filesystem::path>& files,
                                                  const ObjectFilter& filter, const CancelToken* cancel,
                                                  ObjectFilterSink& sink);

// A detector made for one filter, with only the object detection model.
// Errors: "Failed to initialize AI processor for object detection", the processor's error (or
// the missing model's) as cause.
Result<std::shared_ptr<AIImageProcessor>> create_filter_detector(const std::filesystem::path& models_dir);

// `created` when it was made and its object detector is ready; else the error above.
Result<std::shared_ptr<AIImageProcessor>> with_ready_detector(Result<std::shared_ptr<AIImageProcessor>> created);

}  // namespace tarnwick
