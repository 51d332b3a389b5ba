#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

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
