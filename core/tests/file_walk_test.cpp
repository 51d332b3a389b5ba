/*
 * Tests which files a folder walk picks up, first through the file name pattern alone and then
 * through the walk itself. A pattern is compiled before it can match, and compiling is where
 * syntax errors appear. The walk tests fill a temporary folder, collect from it and compare sorted
 * paths relative to that folder, so they don't depend on the order in which the file system lists
 * entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "file_test_util.hpp"
#include "tarnwick/batch/file_walk.hpp"
#include "tarnwick/platform/paths.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(GlobPattern, MatchesWholeFileNamesCaseSensitively) {
    // A pattern must cover the whole name, which is why *.png refuses a.png.bak. The question mark
    // takes one character and not one byte, so it accepts é, two bytes in UTF-8. A closing bracket
    // placed first inside brackets is an ordinary member of the set.
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"IMG_*", "IMG_001.jpg", true},      {"IMG_*", "img_001.jpg", false},
        {"*.png", "a.png", true},            {"*.png", "a.PNG", false},
        {"*.png", "a.png.bak", false},       {"?.jpg", "a.jpg", true},
        {"?.jpg", "ab.jpg", false},          {"?.jpg", "é.jpg", true},
        {"[ab]*.jpg", "b1.jpg", true},       {"[ab]*.jpg", "c1.jpg", false},
        {"[!ab]*", "c1.jpg", true},          {"[!ab]*", "a1.jpg", false},
        {"[a-c]x", "bx", true},              {"[a-c]x", "dx", false},
        {"[]]x", "]x", true},                {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},          {"**", "anything.jpg", true},
        {"photo.jpg", "photo.jpg", true},    {"", "", true},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(g.ok()) << c.pattern;
        EXPECT_EQ(g->matches(c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(GlobPattern, SyntaxErrorsNameThePosition) {
    // Positions count from 0. The unclosed bracket of a[bc is at 1, and a*** is refused at its
    // third star, position 3. Two stars are valid only when they make up the whole pattern.
    struct Case {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"a[bc", "Pattern syntax error near position 1: invalid range pattern"},
        {"[z-a]", "Pattern syntax error near position 0: invalid range pattern"},
        {"a***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
        {"a**.jpg", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern);
        ASSERT_FALSE(g.ok()) << c.pattern;
        EXPECT_EQ(g.error().message(), c.message);
    }
}

class CollectImages : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = TempDir::create("walk-test-");
        ASSERT_TRUE(d.ok());
        dir_.emplace(std::move(d).value());
    }
    fs::path root() const { return dir_->path(); }
    void touch(const std::string& rel) { twk_test::write(root() / rel, "x"); }
    std::vector<std::string> names(const std::vector<fs::path>& files) const {
        std::vector<std::string> out;
        for (auto& f : files) out.push_back(f.lexically_relative(root()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Empty until SetUp has created the folder, because creation can fail and so cannot happen in
    // a member initialiser. root() and touch() must not be called before that.
    std::optional<TempDir> dir_;
};

TEST_F(CollectImages, KeepsImageExtensionsInAnyCaseAndHonoursDepth) {
    // Besides upper case, the list holds names that must be refused: .png counts as a bare name
    // without an extension, and jpe is not an accepted one. The two files under sub separate the
    // flat walk from the deep one.
    for (auto n : {"a.JPG", "b.Tiff", "c.jpe", "notes.txt", "photo", ".png", "sub/d.webp", "sub/deep/e.png"})
        touch(n);
    fs::create_directories(root() / "folder.jpg");  // a folder is never an image
    auto flat = collect_image_files(root(), false, std::nullopt);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(names(*flat), (std::vector<std::string>{"a.JPG", "b.Tiff"}));
    auto deep = collect_image_files(root(), true, std::nullopt);
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(names(*deep), (std::vector<std::string>{"a.JPG", "b.Tiff", "sub/d.webp", "sub/deep/e.png"}));
}

TEST_F(CollectImages, PatternTestsTheFileNameAndFailsOnlyWhenSomethingReachesIt) {
    for (auto n : {"IMG_001.jpg", "img_002.jpg", "sub/IMG_003.png"}) touch(n);
    auto kept = collect_image_files(root(), true, std::string("IMG_*"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(names(*kept), (std::vector<std::string>{"IMG_001.jpg", "sub/IMG_003.png"}));

    // The image in the root folder reaches the broken pattern, so its syntax error becomes the
    // result of the walk. In the empty folder below, no name is tested and the same pattern goes
    // unnoticed.
    auto bad = collect_image_files(root(), false, std::string("[abc"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Pattern syntax error near position 0: invalid range pattern");

    fs::create_directories(root() / "empty");
    auto nothing = collect_image_files(root() / "empty", false, std::string("[abc"));
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());
}

TEST_F(CollectImages, LinksToFilesCountButLinkLoopsAreNotFollowed) {
    touch("real/a.png");
    fs::create_symlink(root() / "real/a.png", root() / "link.png");
    fs::create_directory_symlink(root(), root() / "real/loop");  // would recurse forever
    auto files = collect_image_files(root(), true, std::nullopt);
    ASSERT_TRUE(files.ok());
    // Had the walk entered the loop, the same pictures would turn up again under real/loop.
    EXPECT_EQ(names(*files), (std::vector<std::string>{"link.png", "real/a.png"}));
}

TEST_F(CollectImages, AFolderThatCannotBeListedEndsTheWalk) {
    touch("a.png");
    // A file given as the root cannot be opened as a folder. Only the start of the message is
    // fixed, since the rest is the reason for the failure.
    auto files = collect_image_files(root() / "a.png", false, std::nullopt);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().message().rfind("IO error for operation on " + (root() / "a.png").string() + ": ", 0), 0u)
        << files.error().message();
}
