/*
 * Runs small real programs through run_process and spawn_detached and checks what comes back.
 * There are two levels of outcome: a program that can't be started gives an error Result, while
 * one that ran gives a good Result whose fields tell how it ended, even after a failure or a kill.
 * The tests rely on common tools such as sh, printf and cat being on PATH. The last one changes
 * PATH and the working directory for the whole process and has to put both back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarnwick/platform/paths.hpp"
#include "tarnwick/platform/process.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(Process, CapturesBothStreamsAndExitStatus) {
    auto r = run_process("sh", {"-c", "printf 'out\\nline2'; printf 'err' >&2; exit 3"});
    // Exit status 3 still counts as a good Result: the program did run.
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->stdout_bytes, "out\nline2");
    EXPECT_EQ(r->stderr_bytes, "err");
    ASSERT_TRUE(r->exit_code.has_value());
    EXPECT_EQ(*r->exit_code, 3);
    EXPECT_FALSE(r->success());
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    // Each argument reaches the program as it stands: no splitting, globbing or expansion.
    auto r = run_process("printf", {"%s|", "a b", "*", "$HOME", "; echo x"});
    ASSERT_TRUE(r.ok());
    // printf repeats its format for each remaining argument, so the bars show exactly where one
    // argument ends and the next begins.
    EXPECT_EQ(r->stdout_bytes, "a b|*|$HOME|; echo x|");
    EXPECT_TRUE(r->success());
}

TEST(Process, TimeLimitKillsTheChildAndItsGroup) {
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(200);
    // The shell starts a child that would hold the pipe open; both must go.
    auto r = run_process("sh", {"-c", "echo started; sleep 30 & sleep 30"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    // A process ended by a signal has no exit status; the signal number is kept separately, and so
    // is the output read before the kill.
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_EQ(r->stdout_bytes, "started\n");
}

TEST(Process, ChildSeesOnlyItsThreeStandardDescriptors) {
    // Without close-on-exec this descriptor would normally be inherited, so the child looks for
    // its number among its own.
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    auto r = run_process("sh", {"-c", fmt::format("[ -e /proc/self/fd/{} ] && echo open || echo closed", leaked)});
    ::close(leaked);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_bytes, "closed\n");
    // Standard input reads nothing.
    auto in = run_process("cat", {});
    ASSERT_TRUE(in.ok());
    // cat copies standard input until it ends, so it would hang here if the input stayed open.
    EXPECT_TRUE(in->success());
    EXPECT_EQ(in->stdout_bytes, "");
}

TEST(Process, DetachedChildRunsOnItsOwn) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    fs::path marker = dir->path() / "a b.txt";
    // sh takes the first argument after the script as $0 and the next as $1. The shell creates the
    // file before printf fills it, so the wait below looks for all 6 bytes.
    ASSERT_TRUE(spawn_detached("sh", {"-c", "printf '%s' \"$0\" > \"$1\"", "it ran", marker.string()}).ok());
    // Wait for the child's effect (bounded, generous: this checks the effect, not the speed).
    for (int i = 0; i < 500 && !(fs::exists(marker) && fs::file_size(marker) == 6); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "it ran");

    auto missing = spawn_detached("tarnwick-no-such-tool-xyz", {"/tmp"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to start tarnwick-no-such-tool-xyz: program not found");
}

TEST(Process, MissingProgramFailsToStart) {
    auto r = run_process("tarnwick-no-such-tool-xyz", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to start tarnwick-no-such-tool-xyz: program not found");
    EXPECT_FALSE(program_on_path("tarnwick-no-such-tool-xyz"));
    EXPECT_TRUE(program_on_path("sh"));
}

TEST(Process, OutputBeyondTheCapIsDrainedNotKept) {
    ProcessOptions o;
    o.max_output_bytes = 1000;
    // 300000 bytes is more than a Linux pipe holds by default (64 KiB), so head would block if
    // reading stopped at the cap.
    auto r = run_process("sh", {"-c", "head -c 300000 /dev/zero; echo done >&2"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->success());  // the child was never blocked on a full pipe
    EXPECT_EQ(r->stdout_bytes.size(), 1000u);
    EXPECT_EQ(r->stderr_bytes, "done\n");
}

TEST(Process, FindProgramSkipsEmptyAndRelativePathEntries) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    fs::path tool = dir->path() / "twk-probe-tool";
    { std::ofstream(tool) << "#!/bin/sh\necho hi\n"; }
    ::chmod(tool.c_str(), 0755);

    const char* old = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    fs::path cwd = fs::current_path();
    // From inside the tool's own directory, an empty or "." entry would find the tool if such
    // entries were honoured.
    fs::current_path(dir->path());
    // A destructor also runs when an ASSERT leaves the test early. Declared after dir, it moves
    // the process out of the directory before dir is destroyed.
    struct Restore {
        std::string path;
        fs::path cwd;
        ~Restore() {
            ::setenv("PATH", path.c_str(), 1);
            fs::current_path(cwd);
        }
    } restore{saved, cwd};

    ::setenv("PATH", (":.:relative:" + saved).c_str(), 1);
    EXPECT_FALSE(find_program("twk-probe-tool").has_value());
    ::setenv("PATH", (dir->path().string() + ":" + saved).c_str(), 1);
    auto found = find_program("twk-probe-tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, tool);
    auto r = run_process("twk-probe-tool", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_bytes, "hi\n");
}

