#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(OrtSessionBuilder, UnreadableModelsCarryTheRuntimeText) {
    // A folder has metadata, so the runtime is asked and its own message follows the prefix.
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
