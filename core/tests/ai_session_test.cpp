#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ai/run_watch.hpp"
#include "ai_test_support.hpp"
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

namespace {

// The test-only chain of many matrix products: y = x^(steps + 1) for an n x n input.
SharedSession slow_chain() {
    auto session = build_ort_session(twk_ai_test::models_dir() / "slow" / "slow_chain.onnx", cpu_config());
    EXPECT_TRUE(session.ok()) << session.error().full();
    return session.ok() ? *session : nullptr;
}

// The n x n matrix that moves every row one place down (wrapping).
FloatTensor shift_matrix(int64_t n) {
    FloatTensor t{{n, n}, std::vector<float>(size_t(n * n), 0.0f)};
    for (int64_t i = 0; i < n; ++i) t.data[size_t(i * n + (i + 1) % n)] = 1.0f;
    return t;
}

}  // namespace

// A token raised while the runtime is inside a run ends that run early: the run reports
// "Cancelled", not the runtime's own text, and hands back no outputs. The uncancelled chain
// at this size takes seconds; the token is raised as soon as the run is registered.
TEST(ModelSessionCancel, RaisedTokenStopsARunInProgress) {
    SharedSession session = slow_chain();
    ASSERT_TRUE(session);
    FloatTensor input = shift_matrix(512);
    CancelToken token;
    std::atomic<bool> finished{false};
    std::thread raiser([&] {
        while (!finished.load() && ort::watched_runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        token.request();
    });
    auto result = session->run(input, false, "poisoned", &token);
    finished.store(true);
    raiser.join();
    ASSERT_FALSE(result.ok()) << "the run completed despite the raised token";
    EXPECT_EQ(result.error().full(), "Cancelled");
    EXPECT_EQ(ort::watched_runs(), 0u);
    EXPECT_FALSE(session->poisoned());
}

// A run with a token that stays down computes what a run without one does, byte for byte;
// a token raised before the run stops it before it starts. The session stays usable.
TEST(ModelSessionCancel, UnraisedTokenLeavesTheResultAlone) {
    SharedSession session = slow_chain();
    ASSERT_TRUE(session);
    FloatTensor input = shift_matrix(16);
    auto plain = session->run(input, false, "poisoned", nullptr);
    ASSERT_TRUE(plain.ok()) << plain.error().full();
    ASSERT_EQ(plain->size(), 1u);
    // 1001 shifts of 16 rows: a shift by 9, so the chain really ran.
    const FloatTensor& out = plain->front();
    ASSERT_EQ(out.data.size(), input.data.size());
    for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(out.data[size_t(i * 16 + (i + 9) % 16)], 1.0f) << "row " << i;

    CancelToken down;
    auto watched = session->run(input, false, "poisoned", &down);
    ASSERT_TRUE(watched.ok()) << watched.error().full();
    ASSERT_EQ(watched->size(), 1u);
    EXPECT_EQ(watched->front().shape, out.shape);
    EXPECT_EQ(std::memcmp(watched->front().data.data(), out.data.data(), out.data.size() * sizeof(float)), 0);

    CancelToken raised;
    raised.request();
    auto refused = session->run(input, false, "poisoned", &raised);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "Cancelled");
    EXPECT_EQ(ort::watched_runs(), 0u);
}
