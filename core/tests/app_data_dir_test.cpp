/*
 * Checks how the per-user data folder is chosen from environment variables, and how files from an
 * older sibling folder are brought into it. Each test gets a temporary root that stands in
 * LOCALAPPDATA, lays out files below it, calls app_data_dir or settings_path, and then looks at
 * the disk. Copying is a side effect of those calls, so the order of writes, removals and calls
 * inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tarnwick/settings/settings.hpp"
#include "file_test_util.hpp"

namespace fs = std::filesystem;

namespace {

using twk_test::ScopedEnv;
using twk_test::slurp;

using twk_test::write;

class AppDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/twk-appdata-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        env.set("LOCALAPPDATA", root.string());
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    ScopedEnv env;
};

}  // namespace

TEST_F(AppDataDir, BaseFolderChoice) {
    EXPECT_EQ(tarnwick::app_data_dir(), root / "Tarnwick");
    EXPECT_EQ(tarnwick::settings_path(), root / "Tarnwick" / "settings.json");
    EXPECT_FALSE(fs::exists(root / "Tarnwick")) << "the lookup alone creates nothing";

    // From here each step changes one variable and keeps the rest as the steps before left them,
    // so the lines cannot be reordered.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", "/xdg/data");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(tarnwick::app_data_dir(), fs::path("/xdg/data/Tarnwick"));
    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(tarnwick::app_data_dir(), fs::path("/home/someone/.local/share/Tarnwick"));
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(tarnwick::app_data_dir(), fs::path("/home/someone/.local/share/Tarnwick"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(tarnwick::app_data_dir(), std::nullopt);
    EXPECT_EQ(tarnwick::settings_path(), std::nullopt);
    env.set("HOME", "/home/someone");
    env.set("LOCALAPPDATA", "/bad\xff");  // set but not valid UTF-8: no folder, no fallback
    EXPECT_EQ(tarnwick::app_data_dir(), std::nullopt);
    env.set("LOCALAPPDATA", "");  // empty counts as unset
    EXPECT_EQ(tarnwick::app_data_dir(), fs::path("/home/someone/.local/share/Tarnwick"));
}

TEST_F(AppDataDir, MigratesMissingFilesOnceAndLeavesLegacyAlone) {
    const fs::path legacy = root / "Tarnwick 2026.1";
    write(legacy / "settings.json", "{\"legacy\":1}");
    write(legacy / "log_config.json", "{\"level\":\"info\"}");
    write(legacy / "logs" / "a.log", "A");
    write(legacy / "logs" / "b.log", "B");
    // The nested folder shows that only files directly inside logs are copied: a.log and b.log
    // arrive, sub does not.
    fs::create_directories(legacy / "logs" / "sub");
    write(legacy / "logs" / "sub" / "c.log", "C");

    auto dir = tarnwick::app_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(slurp(*dir / "settings.json"), "{\"legacy\":1}");
    EXPECT_EQ(slurp(*dir / "log_config.json"), "{\"level\":\"info\"}");
    EXPECT_EQ(slurp(*dir / "logs" / "a.log"), "A");
    EXPECT_EQ(slurp(*dir / "logs" / "b.log"), "B");
    EXPECT_FALSE(fs::exists(*dir / "logs" / "sub"));
    EXPECT_EQ(slurp(legacy / "settings.json"), "{\"legacy\":1}");
    EXPECT_TRUE(fs::exists(legacy / "logs" / "sub" / "c.log"));

    // The user's own file is never overwritten; a deleted one is copied again.
    write(*dir / "settings.json", "{\"mine\":1}");
    // Called for its side effect: settings_path runs the same copy step as app_data_dir, so the
    // result can be dropped.
    tarnwick::settings_path();
    EXPECT_EQ(slurp(*dir / "settings.json"), "{\"mine\":1}");
    fs::remove(*dir / "settings.json");
    tarnwick::settings_path();
    EXPECT_EQ(slurp(*dir / "settings.json"), "{\"legacy\":1}");
}

TEST_F(AppDataDir, LogsCopiedOnlyIntoAnEmptyLogsFolder) {
    const fs::path legacy = root / "Tarnwick 2026.1";
    write(legacy / "logs" / "a.log", "A");
    write(legacy / "logs" / "b.log", "B");
    const fs::path dir = root / "Tarnwick";
    // One file already in logs holds back the whole set, so b.log stays out although nothing of
    // that name is there.
    write(dir / "logs" / "a.log", "new");
    tarnwick::app_data_dir();
    EXPECT_FALSE(fs::exists(dir / "logs" / "b.log"));
    EXPECT_EQ(slurp(dir / "logs" / "a.log"), "new");

    fs::remove(dir / "logs" / "a.log");  // now empty: everything is copied
    tarnwick::app_data_dir();
    EXPECT_EQ(slurp(dir / "logs" / "a.log"), "A");
    EXPECT_EQ(slurp(dir / "logs" / "b.log"), "B");
}

TEST_F(AppDataDir, LegacyFolderEntryIsNotCopiedAsAFile) {
    const fs::path legacy = root / "Tarnwick 2026.1";
    // A directory carrying the name of an expected file must be passed over without making the
    // lookup itself fail.
    fs::create_directories(legacy / "settings.json");
    auto dir = tarnwick::app_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_FALSE(fs::exists(*dir / "settings.json"));
}
