#pragma once
// Helpers of the command-body tests: painted images written as files, the stand-in models
// and a processor built from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "logging/app_log.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace twk_cmd_test {

namespace fs = std::filesystem;
using namespace tarnwick;

// A private folder removed at the end of the test.
struct Scratch {
    TempDir dir = [] {
        auto d = TempDir::create("twk-cmd-test-");
        if (!d.ok()) throw std::runtime_error(d.error().full());
        return std::move(d).value();
    }();
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
    const fs::path& path() const { return dir.path(); }
};

// RGBA canvas, grey (128) and opaque; the stand-in detector finds nothing on it.
struct Canvas {
    uint32_t w, h;
    std::vector<uint8_t> px;
    Canvas(uint32_t width, uint32_t height) : w(width), h(height), px(size_t(width) * height * 4, 128) {
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    }
    Canvas& paint(uint32_t x, uint32_t y, uint32_t rw, uint32_t rh, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
        for (uint32_t yy = y; yy < y + rh; ++yy)
            for (uint32_t xx = x; xx < x + rw; ++xx) {
                uint8_t* p = &px[(size_t(yy) * w + xx) * 4];
                p[0] = r, p[1] = g, p[2] = b, p[3] = a;
            }
        return *this;
    }
    // Colours the stand-in detector knows: person 0.9, car 0.8, dog 0.7.
    Canvas& person(uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) { return paint(x, y, rw, rh, 255, 0, 0); }
    Canvas& car(uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) { return paint(x, y, rw, rh, 0, 255, 0); }
    Canvas& dog(uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) { return paint(x, y, rw, rh, 0, 0, 255); }
    img::Image image() const { return img::from_rgba8(px.data(), w, h); }
};

// Writes the image in the format its extension names (PNG keeps alpha; JPEG drops it).
inline fs::path write_image(const fs::path& path, const img::Image& image) {
    auto bytes = img::encode_for_path(image, path, {});
    if (!bytes.ok()) throw std::runtime_error(bytes.error().full());
    auto w = img::write_file_atomic(path, *bytes);
    if (!w.ok()) throw std::runtime_error(w.error().full());
    return path;
}
inline fs::path write_image(const fs::path& path, const Canvas& c) { return write_image(path, c.image()); }

inline std::pair<uint32_t, uint32_t> image_size(const fs::path& path) {
    auto d = img::decode_file(path);
    if (!d.ok()) throw std::runtime_error(d.error().full());
    return {img::width_of(*d), img::height_of(*d)};
}

inline fs::path models_dir() {
    const char* dir = std::getenv("TARNWICK_TEST_MODELS");
    return dir ? fs::path(dir) : fs::path();
}

// One processor with every stand-in model, shared by the tests of a run.
inline std::shared_ptr<AIImageProcessor> test_processor() {
    static std::shared_ptr<AIImageProcessor> p = [] {
        auto built = AIImageProcessor::create(models_dir(), true, true, true);
        return built.ok() ? *built : nullptr;
    }();
    return p;
}

// The command bodies' log lines (every level, without the logger's prefix) while it lives.
class LogCapture {
public:
    LogCapture() : logger_(tarnwick::log::Level::Trace) {
        logger_.attach([this](std::string_view, std::string payload) {
            std::string message = nlohmann::json::parse(payload).at("message").get<std::string>();
            const std::string& prefix = desktop::log_message_prefix();
            if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
            std::lock_guard l(m_);
            lines_.push_back(std::move(message));
            changed_.notify_all();
        });
        desktop::route_app_log(logger_);
    }
    ~LogCapture() { desktop::unroute_app_log(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(const std::string& line) {
        std::lock_guard l(m_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Lines that start with `prefix`.
    int count(const std::string& prefix) {
        std::lock_guard l(m_);
        return count_locked(prefix);
    }
    // Waits until `n` lines start with `prefix` (a generous bound, so that a broken run
    // fails instead of hanging).
    bool wait_for(const std::string& prefix, int n) {
        std::unique_lock l(m_);
        return changed_.wait_for(l, std::chrono::seconds(60), [&] { return count_locked(prefix) >= n; });
    }

private:
    int count_locked(const std::string& prefix) const {
        return int(std::count_if(lines_.begin(), lines_.end(),
                                 [&](const std::string& x) { return x.rfind(prefix, 0) == 0; }));
    }

    desktop::Logger logger_;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Parks the thread that writes the first core log record starting with `prefix` (the
// upscaler's first tile, a detector pass) until release(), so that a test can close the
// window while that step is under way; keeps every record of the core's log. Declare it
// before the back end, so that the back end is gone before the log sink is taken away.
class ParkAtRecord {
public:
    explicit ParkAtRecord(std::string prefix) : prefix_(std::move(prefix)), released_(release_.get_future().share()) {
        tarnwick::log::set_sink(tarnwick::log::Channel::Record, tarnwick::log::Level::Debug,
                                [this](tarnwick::log::Level, std::string_view, const std::string& message) {
                                    {
                                        std::lock_guard l(m_);
                                        lines_.push_back(message);
                                        if (parked_ || message.rfind(prefix_, 0) != 0) return;
                                        parked_ = true;
                                    }
                                    inside_.set_value();
                                    released_.wait();
                                });
    }
    ~ParkAtRecord() {
        release();
        tarnwick::log::clear_sink(tarnwick::log::Channel::Record);
    }
    ParkAtRecord(const ParkAtRecord&) = delete;
    ParkAtRecord& operator=(const ParkAtRecord&) = delete;

    // Whether a thread is parked (a generous bound, so that a broken run fails instead of hanging).
    bool wait_parked() { return inside_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
    void release() {
        std::lock_guard l(m_);
        if (!let_go_) release_.set_value();
        let_go_ = true;
    }
    // The records that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    std::string prefix_;
    std::promise<void> inside_, release_;
    std::shared_future<void> released_;
    std::mutex m_;
    bool parked_ = false, let_go_ = false;
    std::vector<std::string> lines_;
};

// Closes the back end from another thread, as the window's closing does, waits until its
// stopping token is raised, then lets a parked step go on and waits for the tear-down.
template <class Backend>
void close_then_release(Backend& b, ParkAtRecord& park) {
    std::thread closer([&] { b.close_backend(); });
    for (int i = 0; i < 30000 && !b.app().stopping->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool raised = b.app().stopping->is_cancelled();
    park.release();
    closer.join();
    ASSERT_TRUE(raised);
}

}  // namespace twk_cmd_test
