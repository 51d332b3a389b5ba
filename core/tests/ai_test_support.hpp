#pragma once
// Helpers of the AI tests: painted test images, the stand-in models folder, a private
// session log per test, and processors built from the stand-in models.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ai/ai_internal.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/logging/session_log.hpp"

namespace twk_ai_test {

namespace fs = std::filesystem;
using tarnwick::ai::Image8;

// A model's published file name, the one the processor looks for first.
inline std::string model_file(tarnwick::ai::ModelKind kind) {
    return std::string(tarnwick::ai::model_spec(kind).file());
}

inline fs::path models_dir() {
    const char* dir = std::getenv("TARNWICK_TEST_MODELS");
    return dir ? fs::path(dir) : fs::path(TARNWICK_BINARY_DIR) / "tests" / "models";
}

// A fresh folder per call under the system's temporary folder.
inline fs::path scratch_dir(const std::string& name) {
    static int counter = 0;
    fs::path dir = fs::temp_directory_path() /
                   ("twk_ai_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct Rect {
    uint32_t x, y, w, h;
};

// A grey canvas (128) with painted rectangles.
inline Image8 canvas(uint32_t width, uint32_t height) {
    Image8 img(width, height, 4);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = i % 4 == 3 ? 255 : 128;
    return img;
}
inline void paint(Image8& img, Rect r, uint8_t red, uint8_t green, uint8_t blue) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
        for (uint32_t x = r.x; x < r.x + r.w; ++x) {
            uint8_t* p = img.at(x, y);
            p[0] = red, p[1] = green, p[2] = blue;
        }
}
// Colours the stand-in models know.
inline void person(Image8& img, Rect r) { paint(img, r, 255, 0, 0); }  // class 0, 0.9
inline void car(Image8& img, Rect r) { paint(img, r, 0, 255, 0); }     // class 2, 0.8
inline void dog(Image8& img, Rect r) { paint(img, r, 0, 0, 255); }     // class 16, 0.7
inline void face(Image8& img, Rect r) { paint(img, r, 255, 0, 255); }  // score 1.0
inline void faint_face(Image8& img, Rect r) { paint(img, r, 255, 255, 0); }  // score 0.5

inline vips::VImage image(const Image8& img) { return tarnwick::ai::image_of(img); }

// Points the session log at a private file for the life of the object.
class SessionLogCapture {
public:
    SessionLogCapture() : path_(scratch_dir("log") / "session.log") {
        ::setenv(tarnwick::kSessionLogEnv, path_.c_str(), 1);
        tarnwick::detail::reset_session_log_for_tests();
    }
    ~SessionLogCapture() {
        ::unsetenv(tarnwick::kSessionLogEnv);
        tarnwick::detail::reset_session_log_for_tests();
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

private:
    fs::path path_;
};

// One processor with every stand-in model, shared by the tests of a binary run.
inline std::shared_ptr<tarnwick::AIImageProcessor> shared_processor() {
    static std::shared_ptr<tarnwick::AIImageProcessor> processor = [] {
        auto built = tarnwick::AIImageProcessor::create(models_dir(), false, false, true);
        return built.ok() ? *built : nullptr;
    }();
    return processor;
}

inline tarnwick::HardwareInfo cpu_hardware() {
    tarnwick::HardwareInfo info;
    info.cpu = {"Test CPU", 2, 4, std::nullopt};
    info.memory = {8192, 4096};
    info.ai_accelerator = {true, tarnwick::ExecutionProvider::CPU, "CPU Execution Provider", "CPU (4 threads)"};
    return info;
}

inline tarnwick::HardwareInfo directml_hardware() {
    tarnwick::HardwareInfo info = cpu_hardware();
    info.gpu = tarnwick::GpuInfo{"NVIDIA", "Test GPU", uint64_t{8192}, true};
    info.ai_accelerator = {true, tarnwick::ExecutionProvider::DirectML, "DirectML Execution Provider",
                           "Test GPU (NVIDIA)"};
    return info;
}

}  // namespace twk_ai_test
