/*
 * Checks that reading a whole file refuses whatever is not a regular file of acceptable size, and
 * that the text variant also insists on valid UTF-8. A fixture gives each test its own empty
 * folder, and one table runs the reader and the stand-alone check side by side, expecting the same
 * message from both.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_test_util.hpp"
#include "tarnwick/platform/files.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

struct FilesTest : testing::Test {
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders. An id can come round again, so leftovers are removed first.
        root = fs::temp_directory_path() / ("twk_files_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

}  // namespace

// Only regular files are read, never blocking and never beyond the cap: a named pipe with
// no writer, a link to an endless device, a folder and a file above the cap all fail at once.
TEST_F(FilesTest, ReadsOnlyRegularFilesWithinTheCap) {
    twk_test::write(root / "ok.txt", "hello");
    twk_test::write(root / "big.txt", std::string(11, 'x'));
    // Opening a pipe for reading normally waits for a writer, so a careless reader would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink("/dev/urandom", root / "random");
    fs::create_directories(root / "folder");
    const std::string ok = (root / "ok.txt").string();

    struct Case {
        std::string name;
        uint64_t cap;
        std::string error;  // empty: the read succeeds
    };
    // The cap is inclusive: five bytes pass at 5 and fail at 4.
    const Case cases[] = {
        {"ok.txt", 5, ""},
        {"ok.txt", 4, "File too large: " + ok + " (5 bytes, at most 4)"},
        {"big.txt", 10, "File too large: " + (root / "big.txt").string() + " (11 bytes, at most 10)"},
        {"pipe", kNoSizeCap, "Not a regular file: " + (root / "pipe").string()},
        {"zero", kNoSizeCap, "Not a regular file: " + (root / "zero").string()},
        {"random", kStateFileCap, "Not a regular file: " + (root / "random").string()},
        {"folder", kNoSizeCap, "Is a directory (os error 21)"},
        {"absent", kNoSizeCap, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // The old content shows that a successful read replaces the string and does not append to
        // it.
        std::string text = "old";
        Status read = read_whole_file(root / c.name, text, c.cap);
        Status checked = check_regular_file(root / c.name, c.cap);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().full();
            EXPECT_TRUE(checked.ok()) << c.name;
            EXPECT_EQ(text, "hello");
        } else {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_EQ(read.error().message(), c.error);
            ASSERT_FALSE(checked.ok()) << c.name;
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }
}

TEST_F(FilesTest, Utf8ReadRefusesOtherBytes) {
    // The byte 0xff cannot occur anywhere in UTF-8, so the JSON around it does not matter.
    twk_test::write(root / "bad.json", "{\"a\":\"\xff\"}");
    auto text = read_utf8_file(root / "bad.json");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");
}
