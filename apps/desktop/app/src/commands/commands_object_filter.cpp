#include "commands/commands_object_filter.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "commands/commands_common.hpp"
#include "logging/app_log_target.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/platform/process.hpp"

namespace tarnwick::desktop {
namespace {

std::string file_name_of(const std::string& path) { return utf8_lossy(std::filesystem::path(path).filename().string()); }

}  // namespace

std::vector<Detection> matching_detections(const std::vector<Detection>& detections,
                                           const std::vector<std::string>& classes) {
    std::vector<Detection> out;
    for (const auto& d : detections)
        if (matches_any_class(d.class_name, classes)) out.push_back(d);
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

Result<std::vector<bool>> match_files_by_objects(const std::vector<std::string>& paths, const ObjectFilterWork& work) {
    std::vector<char> keep(paths.size(), 0);
    std::atomic<std::size_t> finished{0};
    std::mutex fault_mutex;
    std::optional<std::string> fault;
    const std::size_t total = paths.size();

    auto one = [&](std::size_t i) {
        if (is_cancelled(work.cancel)) return;
        const std::string& path = paths[i];
        auto decoded = img::decode_file(path);
        if (!decoded.ok()) {
            if (work.verbose)
                TWK_LOG(Warn, kAppLog, "[Filter] Failed to open image {}: {}", file_name_of(path),
                        decoded.error().full());
        } else {
            Result<std::vector<Detection>> detections = Error("");
            {
                auto guard = work.gpu_lock->lock();
                if (!guard.ok()) {
                    std::lock_guard lock(fault_mutex);
                    if (!fault) fault = guard.error().message();
                    return;
                }
                detections = work.processor->detect_objects(*decoded, work.options, work.cancel);
            }
            if (!detections.ok()) {
                if (work.verbose)
                    TWK_LOG(Warn, kAppLog, "[Filter] Object detection failed for {}: {}", file_name_of(path),
                            detections.error().message());
            } else {
                auto matched = matching_detections(*detections, work.classes);
                if (!matched.empty()) {
                    keep[i] = 1;
                    if (work.verbose && log::enabled(log::Channel::Record, log::Level::Debug, kAppLog)) {
                        std::vector<std::string> names;
                        for (const auto& d : matched) names.push_back(d.class_name);
                        TWK_LOG(Debug, kAppLog, "[Filter] \u2713 {} contains: {}", file_name_of(path),
                                quoted_list(names));
                    }
                }
            }
        }
        const std::size_t n = finished.fetch_add(1) + 1;
        if (work.verbose && (n % 10 == 0 || n == total)) TWK_LOG(Debug, kAppLog, "[Filter] Progress: {}/{}", n, total);
    };

    // The process-wide default pool: one thread per logical processor.
    tbb::parallel_for(std::size_t(0), paths.size(), [&](std::size_t i) { one(i); });

    if (fault) return Error(*fault);
    if (is_cancelled(work.cancel)) return Error("Cancelled");
    return std::vector<bool>(keep.begin(), keep.end());
}

}  // namespace tarnwick::desktop
