/*
 * Routes two log targets to lambdas that append one line each to a list. A mutex guards the list,
 * so lines may arrive from several threads while a test reads. lines() hands out a copy, which
 * later logging cannot change.
 */
#pragma once
// Records the program's application-log and session-trace lines while it lives, in the order
// they were written: "<level>: <message>" ("warn: ...") and "trace: <text>".

#include <mutex>
#include <string>
#include <vector>

#include "logging/app_log.hpp"
#include "tarnwick/logging/log.hpp"

namespace twk_test {

class AppLogRecorder {
public:
    AppLogRecorder() {
        using namespace tarnwick;
        log::set_route(log::Channel::Record, desktop::kAppLog, nullptr,
                       [this](log::Level level, std::string_view, const std::string& m) {
                           record(std::string(enum_name(level)) + ": " + m);
                       });
        log::set_route(log::Channel::Record, desktop::kSessionTrace, nullptr,
                       [this](log::Level, std::string_view, const std::string& m) { record("trace: " + m); });
    }
    // The routes hold this object's address, so they must be gone before the list is. For the same
    // reason copying is barred: a copy would receive no lines.
    ~AppLogRecorder() { tarnwick::desktop::unroute_app_log(); }
    AppLogRecorder(const AppLogRecorder&) = delete;
    AppLogRecorder& operator=(const AppLogRecorder&) = delete;

    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace twk_test
