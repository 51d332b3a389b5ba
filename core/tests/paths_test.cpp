#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/paths.hpp"
#include "file_test_util.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {
using twk_test::slurp;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(Paths, ExecutableFolderHoldsTheTestProgram) {
    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "tarnwick_core_tests");
    EXPECT_EQ(executable_dir(), exe->parent_path());
}

TEST(Paths, TempDirIsPrivateUniqueAndRemoved) {
    fs::path kept;
    {
        auto a = TempDir::create("twk-test-");
        auto b = TempDir::create("twk-test-");
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NE(a->path(), b->path());
        EXPECT_EQ(mode_of(a->path()), 0700u);
        EXPECT_EQ(a->path().filename().string().rfind("twk-test-", 0), 0u);
        std::ofstream(a->path() / "inner.txt") << "x";
        kept = a->path();
        TempDir moved = std::move(*a);  // ownership moves; only one removal
        EXPECT_TRUE(fs::exists(kept));
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Paths, TempFileIsExclusiveAndRemovedUnlessCommitted) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    fs::path p;
    {
        auto f = TempFile::create_in(dir->path(), "ai-", ".png");
        ASSERT_TRUE(f.ok());
        p = f->path();
        EXPECT_EQ(p.extension(), ".png");
        EXPECT_EQ(mode_of(p), 0600u);
        ASSERT_TRUE(f->write_all("data").ok());
    }
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(entries(dir->path()), 0u);
}

TEST(Paths, AtomicWriteReplacesAndKeepsPermissions) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    fs::path target = dir->path() / "settings.json";

    ASSERT_TRUE(atomic_write(target, "{\"a\": 1}", ".json.tmp").ok());
    EXPECT_EQ(slurp(target), "{\"a\": 1}");
    EXPECT_EQ(mode_of(target), 0666u & ~current_umask());

    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(atomic_write(target, "second").ok());
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(mode_of(target), 0640u);
    ASSERT_TRUE(atomic_write(target, "third", ".tmp", Durability::AtomicOnly).ok());
    EXPECT_EQ(slurp(target), "third");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(entries(dir->path()), 1u);  // no temporary left behind
}

// A written file gets read/write bits only: kept from a regular file it replaces, else
// from the umask. A link at the target is replaced, and what it points to lends nothing.
TEST(Paths, WrittenFilesGetOnlyReadWriteBits) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    const fs::path setuid_program = dir->path() / "program";
    twk_test::write(setuid_program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(setuid_program.c_str(), 04755), 0);
    const unsigned fresh = 0666u & ~current_umask();

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        unsigned expected;
    };
    const Case cases[] = {
        {"new", [](const fs::path&) {}, fresh},
        {"plain 0640", [](const fs::path& t) { twk_test::write(t, "x"); ::chmod(t.c_str(), 0640); }, 0640u},
        {"setuid file", [](const fs::path& t) { twk_test::write(t, "x"); ::chmod(t.c_str(), 06755); }, 0644u},
        {"executable 0700", [](const fs::path& t) { twk_test::write(t, "x"); ::chmod(t.c_str(), 0700); }, 0600u},
        {"link to setuid program", [&](const fs::path& t) { fs::create_symlink(setuid_program, t); }, fresh},
    };
    for (const Case& c : cases) {
        const fs::path target = dir->path() / "out.png";
        fs::remove(target);
        c.prepare(target);
        ASSERT_TRUE(atomic_write(target, "image").ok()) << c.name;
        EXPECT_FALSE(fs::is_symlink(target)) << c.name;
        EXPECT_EQ(slurp(target), "image") << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
    }
    EXPECT_EQ(mode_of(setuid_program), 04755u);
    EXPECT_EQ(slurp(setuid_program), "#!/bin/sh\n");
}

// The temporary name holds a copy of the target's name: it must still fit wherever the
// target's name fits (255 bytes here), also when the cut falls inside a character.
TEST(Paths, LongestNamesStillGetATemporaryFile) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> names;
    for (size_t length : {240u, 243u, 244u, 250u, 255u}) names.push_back(std::string(length - 4, 'a') + ".png");
    std::string wide;
    while (wide.size() + 2 <= 251) wide += "\xC3\xA9";  // e-acute, two bytes each
    names.push_back(wide + "b.png");                    // 255 bytes
    for (const std::string& name : names) {
        ASSERT_LE(name.size(), 255u);
        const fs::path target = dir->path() / name;
        Status written = atomic_write(target, name);
        ASSERT_TRUE(written.ok()) << name.size() << ": " << written.error().full();
        EXPECT_EQ(slurp(target), name);
        auto beside = TempFile::beside(target, ".tmp");
        ASSERT_TRUE(beside.ok());
        const std::string temp_name = beside->path().filename().string();
        EXPECT_LE(temp_name.size(), 255u);
        EXPECT_EQ(temp_name.front(), '.');
        EXPECT_TRUE(temp_name.ends_with(".tmp"));
        EXPECT_TRUE(is_valid_utf8(temp_name)) << temp_name;
    }
    EXPECT_EQ(entries(dir->path()), names.size());  // no temporary left behind
}

// A terminating signal during a write removes the hidden temporary file and the private
// folder of intermediate files, and the program still ends by that signal.
TEST(PathsDeathTest, TerminationSignalsRemovePendingTemporaryFiles) {
    // Forked right here, so the child writes into the folder this test then looks at.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        auto dir = TempDir::create();
        ASSERT_TRUE(dir.ok());
        const fs::path target = dir->path() / "photo.png";
        EXPECT_EXIT(
            {
                rlimit no_core{};  // both limits zero
                ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would otherwise leave a core file
                auto first = TempFile::beside(target, ".tmp");
                auto second = TempFile::create_in(dir->path(), "work-", ".png");
                auto scratch = TempDir::create("scratch-", dir->path());
                if (!first.ok() || !second.ok() || !scratch.ok()) std::_Exit(3);
                auto inside = TempFile::create_in(scratch->path(), "step-", ".png");
                if (!inside.ok()) std::_Exit(3);
                (void)first->write_all("partial");
                (void)second->release();  // kept by its owner: not removed
                ::raise(sig);
                std::_Exit(4);
            },
            testing::KilledBySignal(sig), "");
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dir->path())) left.push_back(e.path().filename().string());
        ASSERT_EQ(left.size(), 1u) << sig;
        EXPECT_TRUE(left[0].starts_with("work-")) << left[0];
    }
}

// The same cleanup for a program whose own handler only requests cancellation.
TEST(Paths, PendingTemporaryFilesCanBeRemovedOnRequest) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    const fs::path target = dir->path() / "out.txt";
    auto tmp = TempFile::beside(target);
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(tmp->write_all("partial").ok());
    remove_pending_temp_files();
    EXPECT_EQ(entries(dir->path()), 0u);
    EXPECT_FALSE(tmp->commit(target).ok());  // its writer learns at the commit
    EXPECT_FALSE(fs::exists(target));
    // Later files are tracked as before.
    ASSERT_TRUE(atomic_write(target, "whole").ok());
    EXPECT_EQ(slurp(target), "whole");
    EXPECT_EQ(entries(dir->path()), 1u);
}

TEST(Paths, FailedAtomicWriteLeavesTheOriginal) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    fs::path target = dir->path() / "out.txt";
    ASSERT_TRUE(atomic_write(target, "original").ok());
    // A folder in the way of the rename: the rename fails, the temp file goes away.
    fs::path blocked = dir->path() / "sub";
    fs::create_directories(blocked / "inner");
    auto bad = atomic_write(blocked, "new");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(slurp(target), "original");
    EXPECT_EQ(entries(dir->path()), 2u);
    // A missing folder fails at creation.
    EXPECT_FALSE(atomic_write(dir->path() / "missing" / "x.txt", "x").ok());
}

TEST(Paths, CacheDirFollowsXdgThenHome) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string sx = xdg ? xdg : "", sh = home ? home : "";
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> want;
    } cases[] = {
        {"/x/cache", "/h", fs::path("/x/cache/tarnwick")},
        {"relative", "/h", fs::path("/h/.cache/tarnwick")},
        {nullptr, "/h", fs::path("/h/.cache/tarnwick")},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.xdg) ::setenv("XDG_CACHE_HOME", c.xdg, 1); else ::unsetenv("XDG_CACHE_HOME");
        if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
        EXPECT_EQ(cache_dir(), c.want);
    }
    if (xdg) ::setenv("XDG_CACHE_HOME", sx.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
    if (home) ::setenv("HOME", sh.c_str(), 1); else ::unsetenv("HOME");
}

namespace {

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A process that makes a hidden partial output beside `target` and a private folder in
// `parent`, reports both, then waits on `hold` (a live run) or ends at once without cleaning
// up (a run killed with SIGKILL).
pid_t run_writer(const fs::path& target, const fs::path& parent, bool live, int& report_fd, int& hold_fd) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        auto partial = TempFile::beside(target);
        auto folder = TempDir::create("tarnwick-batch-", parent);
        if (!partial.ok() || !folder.ok() || !partial->write_all("half").ok()) std::_Exit(3);
        std::ofstream(folder->path() / "step.png") << "x";
        const std::string line = partial->path().filename().string() + "\n" + folder->path().filename().string() + "\n";
        (void)!::write(report[1], line.data(), line.size());
        if (live) {
            char c;
            (void)!::read(hold[0], &c, 1);
            std::_Exit(partial->commit(target).ok() ? 0 : 4);
        }
        std::_Exit(0);  // no destructor runs: what SIGKILL leaves
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_fd = report[0];
    hold_fd = hold[1];
    return pid;
}

std::vector<std::string> read_lines(int fd) {
    std::string text;
    char buf[512];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// What a killed run left (a hidden partial output, a private folder and its lock) is removed
// by the next process that writes there; a live run's files and names that only look like
// ours stay.
TEST(Paths, LeftoversOfADeadRunGoWhileLiveFilesAndLookalikesStay) {
    auto scratch = TempDir::create("twk-leftovers-");
    ASSERT_TRUE(scratch.ok());
    const fs::path dir = scratch->path();

    int live_report = -1, live_hold = -1;
    const pid_t live = run_writer(dir / "b.png", dir, true, live_report, live_hold);
    ASSERT_GT(live, 0);
    const auto live_names = read_lines(live_report);
    ASSERT_EQ(live_names.size(), 2u);

    // The dead run's own sweep meets the live run's files first: they stay.
    int dead_report = -1, dead_hold = -1;
    const pid_t dead = run_writer(dir / "a.png", dir, false, dead_report, dead_hold);
    ASSERT_GT(dead, 0);
    const auto dead_names = read_lines(dead_report);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(dead_names.size(), 2u);
    ASSERT_TRUE(dead_names[0].starts_with(".a.png.tarnwick-")) << dead_names[0];
    const std::string dead_lock = "." + dead_names[1] + ".tarnwick-lock";
    ASSERT_TRUE(fs::exists(dir / dead_names[0]) && fs::exists(dir / dead_names[1]) && fs::exists(dir / dead_lock));

    const std::vector<std::string> lookalikes = {".a.png.Ab12Cd.tmp", "a.png.tarnwick-Ab12Cd.tmp",
                                                 ".a.png.tarnwick-Ab1.tmp", ".a.png.tarnwick-Ab12Cd.tmp~",
                                                 "tarnwick-batch-photos"};
    for (const auto& name : lookalikes) std::ofstream(dir / name) << "user data";
    fs::create_directory(dir / "tarnwick-batch-mine");  // a folder without our lock file
    std::ofstream(dir / "tarnwick-batch-mine" / "keep.txt") << "user data";
    std::ofstream(dir / "target.txt") << "elsewhere";
    fs::create_symlink(dir / "target.txt", dir / ".c.png.tarnwick-Ab12Cd.tmp");

    // This process writes into the folder and makes a private folder there: the sweeps run.
    ASSERT_TRUE(atomic_write(dir / "c.png", "whole").ok());
    auto mine = TempDir::create("tarnwick-job-", dir);
    ASSERT_TRUE(mine.ok());

    const auto left = names_in(dir);
    EXPECT_FALSE(left.count(dead_names[0]));
    EXPECT_FALSE(left.count(dead_names[1]));
    EXPECT_FALSE(left.count(dead_lock));
    EXPECT_TRUE(left.count(live_names[0])) << live_names[0];
    EXPECT_TRUE(left.count(live_names[1])) << live_names[1];
    EXPECT_TRUE(left.count("." + live_names[1] + ".tarnwick-lock"));
    for (const auto& name : lookalikes) EXPECT_TRUE(left.count(name)) << name;
    EXPECT_TRUE(fs::exists(dir / "tarnwick-batch-mine" / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / ".c.png.tarnwick-Ab12Cd.tmp"));
    EXPECT_EQ(slurp(dir / "target.txt"), "elsewhere");

    // The live run finishes its output as if nothing had happened.
    ASSERT_EQ(::write(live_hold, "x", 1), 1);
    ASSERT_EQ(::waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(dir / "b.png"), "half");
    for (int fd : {live_report, live_hold, dead_report, dead_hold}) ::close(fd);
}
