#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/mapped_file.hpp"
#include "tarnwick/platform/paths.hpp"
#include "file_test_util.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

struct Folder {
    TempDir dir = std::move(TempDir::create("twk-map-").value());
    fs::path operator/(const char* name) const { return dir.path() / name; }
};

}  // namespace

TEST(MappedFile, HoldsTheWholeFile) {
    Folder f;
    std::string text(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    twk_test::write(f / "a.bin", text);
    auto m = MappedFile::open(f / "a.bin");
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ((*m)->size(), text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*m)->data()), (*m)->size()), text);
    EXPECT_FALSE((*m)->cut_short());
}

// Pages given back are read again from the file when touched: the bytes never change,
// whatever the range (unaligned ends, the tail, all of it).
TEST(MappedFile, ReleasedPagesReadBackUnchanged) {
    Folder f;
    std::string text(5 * 4096 + 123, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('A' + (i * 7) % 53);
    twk_test::write(f / "a.bin", text);
    auto m = MappedFile::open(f / "a.bin");
    ASSERT_TRUE(m.ok()) << m.error().message();
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{
             {100, 9000}, {4096, 8192}, {3 * 4096 + 5, text.size()}, {0, text.size()}, {10, 20}}) {
        (*m)->release(from, to);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*m)->data()), (*m)->size()), text) << from << "-" << to;
    }
}

TEST(MappedFile, RefusesWhatIsNotAFileWithContent) {
    Folder f;
    twk_test::write(f / "empty.bin", "");
    fs::create_directory(f / "folder");
    ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"empty.bin", "The file is empty"},
        {"folder", "Not a regular file"},
        {"pipe", "Not a regular file"},  // refused at once, not waited on
        {"missing.bin", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto m = MappedFile::open(f / c.name);
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_EQ(m.error().message(), c.message) << c.name;
    }
}

// Another process cutting the file short while it is mapped must not bring this one down:
// the lost pages read as zeros and the file says it was cut short.
TEST(MappedFile, FileCutShortWhileMappedReadsZerosAndIsReported) {
    Folder f;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    twk_test::write(f / "cut.bin", std::string(4 * page, 'x'));
    auto m = MappedFile::open(f / "cut.bin");
    ASSERT_TRUE(m.ok());
    auto other = MappedFile::open(f / "cut.bin");  // a second mapping of the same file, left whole
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(::truncate((f / "cut.bin").c_str(), off_t(page)), 0);

    const volatile uint8_t* bytes = (*m)->data();
    EXPECT_EQ(bytes[10], 'x');
    EXPECT_FALSE((*m)->cut_short());
    EXPECT_EQ(bytes[3 * page + 5], 0);
    EXPECT_EQ(bytes[2 * page], 0);
    EXPECT_TRUE((*m)->cut_short());
    EXPECT_FALSE((*other)->cut_short());
}
