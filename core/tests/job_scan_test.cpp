/*
 * Builds small folder trees on the real file system, scans them with scan_job_directory and checks
 * the kept files, totals, joined paths, timestamps and error texts. The fixture gives each test
 * its own temporary root, so totals can be compared exactly. Tests fill the root first, then scan
 * with a FileFilters value and compare sorted names. Where a test locks a folder or writes outside
 * the root, it undoes that right after the scan, because a failed ASSERT returns at once and would
 * skip later cleanup.
 */
#include <gtest/gtest.h>

#include "tarnwick/jobs/job_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using tarnwick::FileEntry;
using tarnwick::FileFilters;
using tarnwick::scan_job_directory;

namespace {

class ScanDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string; the same string then holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "twk-scan-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Removing entries needs owner access to the folder holding them. This restores it for the
        // root only, so a test that locks a subfolder must unlock it itself. The error_code
        // overloads keep cleanup from throwing.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    // Creates missing parent folders, so rel may be nested. The temporary stream is closed at the
    // end of its statement, so all size bytes are written before a scan looks at the file.
    fs::path file(const std::string& rel, size_t size) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
    // Kept file names, sorted: the scan keeps the file system's order, which tests must not rely on.
    static std::vector<std::string> names(const tarnwick::ScanResult& r) {
        std::vector<std::string> out;
        for (const auto& f : r.files) out.push_back(f.file_name);
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root_;
};

using Names = std::vector<std::string>;

// Sizes sit around the KiB steps, which round down: 1023 bytes count as 0, 2048 as 2 and 3000 also
// as 2, so e.webp still passes a maximum of 2.
TEST_F(ScanDir, FiltersByExtensionAndSize) {
    file("a.jpg", 10);
    file("b.JPG", 10);
    file("c.png", 1023);
    file("d.png", 2048);
    file("archive.tar.gz", 5);
    // The only dot is the first character, so this name has no extension: the png cases leave it
    // out, yet the totals include it.
    file(".png", 5);
    file("noext", 5);
    file("e.webp", 3000);

    // The filters are the extension list, the subfolder switch, then the minimum and maximum in
    // KiB; empty braces leave a bound unset.
    struct Case {
        const char* what;
        FileFilters filters;
        Names kept;
    } cases[] = {
        {"lower-case list keeps any case", {{"jpg"}, false, {}, {}}, {"a.jpg", "b.JPG"}},
        {"upper-case list keeps any case", {{"JPG"}, false, {}, {}}, {"a.jpg", "b.JPG"}},
        {"a leading dot never matches", {{".jpg"}, false, {}, {}}, {}},
        {"empty list keeps nothing", {{}, false, {}, {}}, {}},
        {"last dot decides", {{"gz"}, false, {}, {}}, {"archive.tar.gz"}},
        {"not the whole-name dot", {{"png"}, false, {}, {}}, {"c.png", "d.png"}},
        {"1023 bytes is 0 KiB: min 0 passes", {{"png"}, false, 0, {}}, {"c.png", "d.png"}},
        {"1023 bytes is 0 KiB: min 1 fails", {{"png"}, false, 1, {}}, {"d.png"}},
        {"2048 bytes passes max 2", {{"png"}, false, {}, 2}, {"c.png", "d.png"}},
        {"2048 bytes fails max 1", {{"png"}, false, {}, 1}, {"c.png"}},
        {"both bounds", {{"png", "webp"}, false, 2, 2}, {"d.png", "e.webp"}},
    };
    for (const auto& c : cases) {
        auto r = scan_job_directory(root_.string(), c.filters);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(names(*r), c.kept) << c.what;
        // Totals cover every regular file, kept or not.
        EXPECT_EQ(r->total_count, 8u) << c.what;
        EXPECT_EQ(r->total_size_bytes, 10u + 10 + 1023 + 2048 + 5 + 5 + 5 + 3000) << c.what;
        EXPECT_EQ(r->filtered_count, r->files.size()) << c.what;
    }
}

// Sizes 1, 2 and 4 make the total show which files were counted: 1 is top.jpg alone, 7 is all
// three. A flat scan leaves nested files out of the totals too, not just out of the list.
TEST_F(ScanDir, SubfoldersOnlyWhenAsked) {
    file("top.jpg", 1);
    file("sub/inner.jpg", 2);
    file("sub/deeper/deep.jpg", 4);
    FileFilters flat;
    auto r = scan_job_directory(root_.string(), flat);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names(*r), Names{"top.jpg"});
    EXPECT_EQ(r->total_count, 1u);
    EXPECT_EQ(r->total_size_bytes, 1u);

    FileFilters deep;
    deep.include_subdirectories = true;
    r = scan_job_directory(root_.string(), deep);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names(*r), (Names{"deep.jpg", "inner.jpg", "top.jpg"}));
    EXPECT_EQ(r->total_count, 3u);
    EXPECT_EQ(r->total_size_bytes, 7u);
    for (const auto& f : r->files) {
        if (f.file_name == "deep.jpg") { EXPECT_EQ(f.path, root_.string() + "/sub/deeper/deep.jpg"); }
        if (f.file_name == "inner.jpg") { EXPECT_EQ(f.path, root_.string() + "/sub/inner.jpg"); }
    }
}

// The folder text is kept as given, and a slash is added only when it does not already end in one,
// so a folder ending in "//" keeps both slashes in the result.
TEST_F(ScanDir, PathJoinsTheFolderAsPassed) {
    file("a.png", 3);
    for (std::string folder : {root_.string(), root_.string() + "/", root_.string() + "//"}) {
        auto r = scan_job_directory(folder, FileFilters{});
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->files.size(), 1u);
        std::string sep = folder.back() == '/' ? "" : "/";
        EXPECT_EQ(r->files[0].path, folder + sep + "a.png");
        EXPECT_EQ(r->files[0].size_bytes, 3u);
    }
}

TEST_F(ScanDir, LinkLoopsEndAndLinkedFilesCount) {
    file("a.jpg", 1);
    file("sub/b.jpg", 2);
    // Relative link targets resolve from the folder holding the link, so ".." inside sub is the
    // root. A scan that followed these links without noticing repeats would count a.jpg and b.jpg
    // more than once.
    fs::create_directory_symlink("..", root_ / "sub" / "up");     // back to the top
    fs::create_directory_symlink(".", root_ / "sub" / "self");    // to itself
    // Lands beside the root, not in it; the unique root name in the file name avoids clashes
    // between runs.
    fs::path outside = file("../" + root_.filename().string() + "-outside.jpg", 4);
    fs::create_symlink(outside, root_ / "linked.jpg");            // a file elsewhere
    fs::create_symlink(root_ / "missing.jpg", root_ / "dangling.jpg");

    FileFilters deep;
    deep.include_subdirectories = true;
    auto r = scan_job_directory(root_.string(), deep);
    // The link needs its target during the scan, and TearDown removes only the root, so the
    // outside file goes here, before any ASSERT can return.
    fs::remove(outside);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(names(*r), (Names{"a.jpg", "b.jpg", "linked.jpg"}));
    EXPECT_EQ(r->total_count, 3u);
    // 1 + 2 + 4: the linked file counts with its target's size, and the dangling link adds
    // nothing.
    EXPECT_EQ(r->total_size_bytes, 7u);
}

TEST_F(ScanDir, FolderErrors) {
    fs::path f = file("plain.jpg", 1);
    std::string missing = (root_ / "nowhere").string();
    auto r = scan_job_directory(missing, FileFilters{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Directory does not exist: " + missing);

    r = scan_job_directory(f.string(), FileFilters{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Path is not a directory: " + f.string());
}

TEST_F(ScanDir, UnreadableSubfolderFailsOnlyWhenDescending) {
    // Permission bits do not stop root, so the expected failure would not happen.
    if (geteuid() == 0) GTEST_SKIP() << "root reads folders without read permission";
    file("a.jpg", 1);
    file("locked/b.jpg", 1);
    fs::permissions(root_ / "locked", fs::perms::none);
    FileFilters flat;
    // Without descending, the locked folder is never opened, so the scan succeeds.
    EXPECT_TRUE(scan_job_directory(root_.string(), flat).ok());
    FileFilters deep;
    deep.include_subdirectories = true;
    auto r = scan_job_directory(root_.string(), deep);
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos);
}

TEST_F(ScanDir, ModifiedIsWholeSecondsOrUnknown) {
    fs::path recent = file("recent.png", 1);
    fs::path old = file("old.png", 1);
    // 2024-05-01T12:34:56.789Z
    struct timespec t[2] = {{1714566896, 789'000'000}, {1714566896, 789'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, recent.c_str(), t, 0), 0);
    // Both entries, access and modification time, are one day before the epoch, which must be
    // reported as unknown and not as a 1969 date.
    struct timespec before_epoch[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), before_epoch, 0), 0);

    auto r = scan_job_directory(root_.string(), FileFilters{});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->files.size(), 2u);
    for (const auto& f : r->files) {
        // The 789 milliseconds are cut off, not rounded up to second 57.
        if (f.file_name == "recent.png") { EXPECT_EQ(f.modified, "2024-05-01T12:34:56+00:00"); }
        if (f.file_name == "old.png") { EXPECT_EQ(f.modified, "unknown"); }
    }
}

// The byte 0xFF never occurs in valid UTF-8. The file is still kept, but its name becomes
// "unknown" as a whole, while the path replaces just the bad byte with U+FFFD.
TEST_F(ScanDir, NamesThatAreNotUtf8) {
    file("bad\xff.png", 1);
    auto r = scan_job_directory(root_.string(), FileFilters{});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].file_name, "unknown");
    EXPECT_EQ(r->files[0].path, root_.string() + "/bad\xEF\xBF\xBD.png");
}

}  // namespace
