#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/ai/ai_pipeline.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

HardwareConfig cpu_config() {
    return HardwareConfig{true, false, ExecutionProvider::CPU, uint64_t{2}, std::nullopt};
}

fs::path scratch(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("twk_ai_session_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

}  // namespace

TEST(OrtSessionBuilder, MissingFileNamesThePathTwice) {
    const fs::path missing = scratch("absent.onnx");
    auto session = build_ort_session(missing, cpu_config());
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(), "Failed to load model " + missing.string() + ": File at `" +
                                             missing.string() + "` does not exist");
}

// The runtime would block on a named pipe forever and read a device without end: such a
// model path fails before the runtime sees it.
TEST(OrtSessionBuilder, OnlyRegularModelFilesReachTheRuntime) {
    const fs::path pipe = scratch("pipe.onnx");
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path device = scratch("device.onnx");
    fs::remove(device);
    fs::create_symlink("/dev/zero", device);
    for (const fs::path& path : {pipe, device}) {
        auto session = build_ort_session(path, cpu_config());
        ASSERT_FALSE(session.ok()) << path;
        EXPECT_EQ(session.error().message(),
                  "Failed to load model " + path.string() + ": Not a regular file: " + path.string());
    }
}

TEST(OrtSessionBuilder, UnreadableModelsCarryTheRuntimeText) {
    // The failure follows the prefix: the system's text for a folder, the runtime's own for
    // a file that is not a model.
    const fs::path folder = scratch("folder.onnx");
    fs::create_directories(folder);
    const fs::path garbage = scratch("garbage.onnx");
    std::ofstream(garbage) << "this is not a protobuf";
    for (const fs::path& path : {folder, garbage}) {
        auto session = build_ort_session(path, cpu_config());
        ASSERT_FALSE(session.ok()) << path;
        const std::string prefix = "Failed to load model " + path.string() + ": ";
        EXPECT_EQ(session.error().message().rfind(prefix, 0), 0u) << session.error().message();
        EXPECT_GT(session.error().message().size(), prefix.size());
    }
}
