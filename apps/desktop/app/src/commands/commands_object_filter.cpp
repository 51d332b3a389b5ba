/*
 * Runs the core's object filter over a list of paths under the desktop's GPU lock. The work is
 * copied into an ObjectFilter, with a callback that takes the lock, and the sink is chosen by
 * `verbose`: FilterLog writes to the application log, the plain base sink is used otherwise. The
 * sink receives file indexes, which are looked up in the caller's `paths`.
 */
#include "commands/commands_object_filter.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "logging/app_log_target.hpp"
#include "tarnwick/batch/object_filter.hpp"
#include "tarnwick/platform/process.hpp"

namespace tarnwick::desktop {
namespace {

std::string file_name_of(const std::string& path) {
    return utf8_lossy(std::filesystem::path(path).filename().string());
}

// Each file's failures and the progress in the application log.
class FilterLog final : public ObjectFilterSink {
public:
    FilterLog(const std::vector<std::string>& paths, const std::vector<std::string>& classes)
        : paths_(paths), classes_(classes) {}
    void load_failed(std::size_t i, const Error& e) override {
        TWK_LOG(Warn, kAppLog, "[Filter] Failed to open image {}: {}", file_name_of(paths_[i]), e.full());
    }
    void detection_failed(std::size_t i, const Error& e) override {
        TWK_LOG(Warn, kAppLog, "[Filter] Object detection failed for {}: {}", file_name_of(paths_[i]), e.message());
    }
    void matched(std::size_t i, const std::vector<Detection>& found) override {
        // Checked first so that the list of names is not built when the line would be dropped.
        if (!log::enabled(log::Channel::Record, log::Level::Debug, kAppLog)) return;
        std::vector<std::string> names;
        for (const auto& d : matching_detections(found, classes_)) names.push_back(d.class_name);
        TWK_LOG(Debug, kAppLog, "[Filter] \u2713 {} contains: {}", file_name_of(paths_[i]), quoted_list(names));
    }
    void checked(std::size_t done, std::size_t total) override {
        // With 25 files this writes at 10, 20 and 25.
        if (done % 10 == 0 || done == total) TWK_LOG(Debug, kAppLog, "[Filter] Progress: {}/{}", done, total);
    }

private:
    // References, not copies: both lists must outlive the sink, which holds because it is a local
    // of match_files_by_objects.
    const std::vector<std::string>& paths_;
    const std::vector<std::string>& classes_;
};

}  // namespace

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            // The text a"b is written as "a\"b".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

Result<std::vector<bool>> match_files_by_objects(const std::vector<std::string>& paths, const ObjectFilterWork& work) {
    ObjectFilter filter;
    filter.classes = work.classes;
    filter.options = work.options;
    filter.detector = work.processor;
    // The callback shares ownership of the mutex. The guard is moved behind a shared_ptr<void>, so
    // the filter needs no knowledge of its type and the lock is released when the last holder
    // drops the pointer.
    filter.lock_device = [gpu_lock = work.gpu_lock]() -> Result<std::shared_ptr<void>> {
        auto guard = gpu_lock->lock();
        if (!guard.ok()) return Error(guard.error().message());
        return std::shared_ptr<void>(std::make_shared<PoisonMutex<>::Guard>(std::move(guard).value()));
    };
    const std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    FilterLog log(paths, work.classes);
    ObjectFilterSink quiet;
    return filter_files_by_objects(files, filter, work.cancel,
                                   work.verbose ? static_cast<ObjectFilterSink&>(log) : quiet);
}

}  // namespace tarnwick::desktop
