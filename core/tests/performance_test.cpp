/*
 * Checks how GPU and process memory readings are parsed, queried and written to the session log
 * around an AI operation. The first three tests pass fixed values to the formatters and parsers,
 * apart from one live reading of this process. The others run a shell script named nvidia-smi from
 * a temporary folder, and two of them read the log back from disk. Those tests change process-wide
 * environment variables and share one session log, so the log is reset before and after each.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarnwick/platform/paths.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "file_test_util.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

// A delta needs both readings and carries a sign even at zero: 1300 - 1234 gives +66, 488 - 500
// gives -12 and 700 - 700 gives +0. With only the end reading known, the delta is None.
TEST(AiOpLines, ValueForms) {
    struct Case {
        std::optional<GpuUsage> start;
        std::optional<GpuUsage> end;
        const char* start_line;
        const char* done_line;
    } cases[] = {
        {std::nullopt, std::nullopt, "AI-OP START: op | VRAM: NoneMB, GPU Util: None%",
         "AI-OP DONE: op | VRAM: NoneMB (delta=NoneMB), GPU Util: None%"},
        {GpuUsage{1234, 5.0f}, GpuUsage{1300, 87.0f}, "AI-OP START: op | VRAM: Some(1234)MB, GPU Util: Some(5.0)%",
         "AI-OP DONE: op | VRAM: Some(1300)MB (delta=Some(+66)MB), GPU Util: Some(87.0)%"},
        {std::nullopt, GpuUsage{1300, 12.5f}, "AI-OP START: op | VRAM: NoneMB, GPU Util: None%",
         "AI-OP DONE: op | VRAM: Some(1300)MB (delta=NoneMB), GPU Util: Some(12.5)%"},
        {GpuUsage{500, 0.0f}, GpuUsage{488, 0.0f}, "AI-OP START: op | VRAM: Some(500)MB, GPU Util: Some(0.0)%",
         "AI-OP DONE: op | VRAM: Some(488)MB (delta=Some(-12)MB), GPU Util: Some(0.0)%"},
        {GpuUsage{700, 1.0f}, GpuUsage{700, 1.0f}, "AI-OP START: op | VRAM: Some(700)MB, GPU Util: Some(1.0)%",
         "AI-OP DONE: op | VRAM: Some(700)MB (delta=Some(+0)MB), GPU Util: Some(1.0)%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai_op_start_line("op", c.start), c.start_line);
        // An absent start must stay nullopt here; a 0 would count as a real reading and produce a
        // delta.
        std::optional<uint64_t> before;
        if (c.start) before = c.start->memory_used_mb;
        EXPECT_EQ(ai_op_done_line("op", before, c.end), c.done_line);
    }
}

// Both fields must parse, or the result is nullopt. A leading plus, spaces around the comma and
// CRLF endings are accepted; a minus sign is not.
TEST(AiOpLines, ParseToolOutput) {
    struct Case {
        const char* out;
        std::optional<GpuUsage> want;
    } cases[] = {
        {"1234, 5\n", GpuUsage{1234, 5.0f}},
        {"+1300 ,87.5\r\n2000, 3\n", GpuUsage{1300, 87.5f}},  // first card only
        {"1234, [N/A]\n", std::nullopt},                     // whole reading lost
        {"[N/A], 5\n", std::nullopt},
        {"-5, 5\n", std::nullopt},
        {"99999999999999999999, 5\n", std::nullopt},         // overflow
        {"1234\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_usage(c.out), c.want) << c.out;

    EXPECT_EQ(parse_gpu_memory_used(" 4096 \r\n8192\n"), 4096u);
    EXPECT_EQ(parse_gpu_memory_used("N/A\n"), std::nullopt);
    EXPECT_EQ(parse_gpu_memory_used(""), std::nullopt);
}

TEST(AiOpLines, ProcessMemoryFromStatus) {
    // The kB figure is divided by 1024 and truncated: 1234567 / 1024 = 1205.6 gives 1205. VmPeak
    // stands first with a larger value, so reading the wrong key would show.
    EXPECT_EQ(parse_process_memory_mb("Name:\ttest\nVmPeak:\t 9999999 kB\nVmRSS:\t 1234567 kB\n"), 1205u);
    EXPECT_EQ(parse_process_memory_mb("Name:\ttest\n"), 0u);
    EXPECT_EQ(parse_process_memory_mb("VmRSS:\t junk kB\n"), 0u);
    EXPECT_GT(query_process_memory_mb(), 0u);  // this process has some resident memory
}

namespace {
// A stand-in nvidia-smi on PATH that answers from a file, so a test can change readings.
class FakeToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = TempDir::create("twk-perf-");
        ASSERT_TRUE(d.ok());
        dir_.emplace(std::move(*d));
        fs::create_directories(dir_->path() / "bin");
        ::setenv("LOCALAPPDATA", dir_->path().c_str(), 1);
        ::unsetenv(kSessionLogEnv);
        // Reset last, once the variables point to the new folder, so that log state from an
        // earlier test cannot decide where this test's lines go.
        detail::reset_session_log_for_tests();
    }
    void TearDown() override { detail::reset_session_log_for_tests(); }
    void install_tool(const std::string& script) {
        fs::path tool = dir_->path() / "bin" / "nvidia-smi";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(tool) << "#!/bin/sh\n" << script;
        ::chmod(tool.c_str(), 0755);
        // The stand-in comes first; the system folders give it its shell tools.
        ::setenv("PATH", ((dir_->path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void answer(const std::string& text) { std::ofstream(dir_->path() / "answer") << text; }
    // Returns the messages of the INFO lines. The level tag must begin at index 24 and is 8
    // characters long, so the message starts at 24 + 8 = 32. Other lines are skipped, and a
    // missing log path gives an empty list.
    std::vector<std::string> session_lines() {
        auto p = session_log_path();
        if (!p) return {};
        std::ifstream in(*p);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> out;
        for (const auto& l : split_lines(ss.str()))
            if (l.find(" [INFO] ") == 24) out.push_back(l.substr(32));
        return out;
    }

    twk_test::ScopedEnv env_{"PATH", "LOCALAPPDATA", kSessionLogEnv};
    std::optional<TempDir> dir_;
};
}  // namespace

TEST_F(FakeToolTest, TrackerBracketsAnOperation) {
    // Any other query exits with 9, so a change in the arguments would turn the readings below
    // into None.
    install_tool("case \"$1\" in --query-gpu=memory.used,utilization.gpu) cat \"" +
                 (dir_->path() / "answer").string() + "\";; *) exit 9;; esac\n");
    answer("1234, 5\n");
    auto op = AiOpTracker::start("YOLOX-S Inference (640x640)");
    EXPECT_EQ(op.vram_before_mb(), 1234u);
    // The answer changes while the operation is open, so +66 appears only if finishing queries the
    // tool again and the first value was kept.
    answer("1300, 87\n");
    std::move(op).finish();
    auto lines = session_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "AI-OP START: YOLOX-S Inference (640x640) | VRAM: Some(1234)MB, GPU Util: Some(5.0)%");
    EXPECT_EQ(lines[1],
              "AI-OP DONE: YOLOX-S Inference (640x640) | VRAM: Some(1300)MB (delta=Some(+66)MB), GPU Util: Some(87.0)%");
}

TEST_F(FakeToolTest, FailingOrMissingToolGivesNone) {
    install_tool("echo '1234, 5'; exit 1\n");  // output ignored when the status is not 0
    EXPECT_EQ(query_gpu_usage(), std::nullopt);
    EXPECT_EQ(query_gpu_memory_used(), std::nullopt);
    ::setenv("PATH", "/nonexistent", 1);
    // With no tool on PATH the tracker still writes both of its lines.
    auto op = AiOpTracker::start("U2-Net Segmentation (remove bg)");
    std::move(op).finish();
    auto lines = session_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "AI-OP START: U2-Net Segmentation (remove bg) | VRAM: NoneMB, GPU Util: None%");
    EXPECT_EQ(lines[1], "AI-OP DONE: U2-Net Segmentation (remove bg) | VRAM: NoneMB (delta=NoneMB), GPU Util: None%");
}

TEST_F(FakeToolTest, MemoryQueryPassesItsArguments) {
    // A wrong argument or count ends in exit status 3 and so in nullopt. The leading space in the
    // answer has to be trimmed.
    install_tool("[ \"$1\" = --query-gpu=memory.used ] && [ \"$2\" = --format=csv,noheader,nounits ] "
                 "&& [ $# -eq 2 ] && { echo ' 2048'; exit 0; }; exit 3\n");
    EXPECT_EQ(query_gpu_memory_used(), 2048u);
}
