#pragma once
// Narrowing a list of image files to those in which the object detector finds one of the
// chosen classes (the core's object filter, with the desktop's log lines). Used by the folder scan, the saved-job run and the object filter command.
// Decoding runs in parallel on the process-wide pool; every detector call holds the GPU
// lock, so filters and the AI steps of a running batch take turns on the detector.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/sync.hpp"

namespace tarnwick::desktop {

struct ObjectFilterWork {
    std::vector<std::string> classes;
    std::shared_ptr<PoisonMutex<>> gpu_lock;
    std::shared_ptr<const AIImageProcessor> processor;
    DetectionOptions options;
    // Report each file's failures and progress through the application log (the object
    // filter command does; the scan and the job run drop such files silently).
    bool verbose = false;
    // Once raised, no further file is looked at and the work answers "Cancelled".
    const CancelToken* cancel = nullptr;
};

// Which of `paths` show a chosen class, one flag per path in order. Files that cannot be
// decoded or whose detection fails are left out. Fails only when the GPU lock is found
// poisoned (the text of the lock failure).
Result<std::vector<bool>> match_files_by_objects(const std::vector<std::string>& paths, const ObjectFilterWork& work);

// ["a", "b"]: each text in double quotes, with " and \ escaped by a backslash.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace tarnwick::desktop
