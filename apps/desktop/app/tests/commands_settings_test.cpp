// The settings commands: validation order, the onboarding flag that stays set, saves that
// fail without changing memory, and what lives only in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "commands/commands_settings.hpp"
#include "file_test_util.hpp"
#include "tarnwick/settings/settings.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// Stands in for the code that writes the settings file. Every attempt is counted, refused ones
// included, while last changes only when a save succeeds, so a test can tell "was asked to save"
// from "did save".
struct Saver {
    int calls = 0;
    bool fail = false;
    TarnwickSettings last;
    // The returned function keeps a pointer to this Saver, not a copy. The Saver must outlive it,
    // and changing fail between two commands changes what the next save does.
    SettingsSaver fn() {
        return [this](const TarnwickSettings& s) -> Status {
            ++calls;
            if (fail) return Error("Failed to write temp settings file: /nowhere/settings.json.tmp");
            last = s;
            return {};
        };
    }
};

// Builds settings that differ from the defaults only in the three values these tests check.
AppSettings with(uint64_t threads, uint8_t quality, bool seen = false) {
    AppSettings s;
    s.max_threads = threads;
    s.settings.output.quality = quality;
    s.settings.has_seen_onboarding = seen;
    return s;
}

TEST(SettingsCommands, ValidationComesFirstAndChangesNothing) {
    twk_test::TestBackend b;
    Saver saver;
    // Both values are out of range here, and the message names max_threads, so that check runs
    // before the one on quality.
    EXPECT_EQ(update_settings(b.app(), with(0, 150), saver.fn()).error().message(), "max_threads must be > 0");
    EXPECT_EQ(update_settings(b.app(), with(2, 101), saver.fn()).error().message(), "quality must be 0-100");
    EXPECT_EQ(saver.calls, 0);
    // 0 and 100 are the ends of the accepted range. With 101 refused above, this pins the upper
    // limit exactly.
    for (uint8_t q : {0, 100}) EXPECT_TRUE(update_settings(b.app(), with(3, q), saver.fn()).ok()) << int(q);
    // Two saves for four updates: the refused ones never reached the saver.
    EXPECT_EQ(saver.calls, 2);
    EXPECT_EQ(get_settings(b.app())->max_threads, 3u);
}

TEST(SettingsCommands, FailedSaveKeepsMemoryAndOnboardingStaysSeen) {
    twk_test::TestBackend b;
    Saver saver;
    ASSERT_TRUE(update_settings(b.app(), with(4, 70), saver.fn()).ok());
    saver.fail = true;
    // The new values 5 and 10 are valid, so the save is the step that fails. The checks below must
    // still find 4 and 70 from the update before.
    auto failed = update_settings(b.app(), with(5, 10), saver.fn());
    EXPECT_EQ(failed.error().message(),
              "Failed to save settings: Failed to write temp settings file: /nowhere/settings.json.tmp");
    EXPECT_EQ(get_settings(b.app())->max_threads, 4u);
    EXPECT_EQ(get_settings(b.app())->settings.output.quality, 70);

    // A failed save of the onboarding flag still keeps it set in memory.
    EXPECT_THAT(mark_onboarding_seen(b.app(), saver.fn()).error().message(), StartsWith("Failed to save settings: "));
    EXPECT_TRUE(get_settings(b.app())->settings.has_seen_onboarding);
    saver.fail = false;
    // The incoming settings say false for the flag. The flag in memory has to win both in what is
    // handed to the saver and in what stays in memory.
    ASSERT_TRUE(update_settings(b.app(), with(6, 50, false), saver.fn()).ok());
    EXPECT_TRUE(saver.last.has_seen_onboarding) << "once seen, always saved as seen";
    EXPECT_TRUE(get_settings(b.app())->settings.has_seen_onboarding);
}

TEST(SettingsCommands, PoisonedLockIsReported) {
    twk_test::TestBackend b;
    {
        // The inner block gives the lock back before the commands run. They take the same lock, so
        // a guard still held here would block them.
        auto g = b.app().settings->lock();
        ASSERT_TRUE(g.ok());
        g->poison();
    }
    Saver saver;
    EXPECT_THAT(get_settings(b.app()).error().message(), StartsWith("Lock error: "));
    EXPECT_THAT(update_settings(b.app(), with(2, 50), saver.fn()).error().message(), StartsWith("Lock error: "));
    EXPECT_THAT(mark_onboarding_seen(b.app(), saver.fn()).error().message(), StartsWith("Lock error: "));
    // The lock is taken before anything is saved, so a poisoned one stops both writing commands
    // early.
    EXPECT_EQ(saver.calls, 0);
}

TEST(SettingsCommands, ThroughTheChannelOnlyTheSavedPartReachesTheFile) {
    // A per-user folder of this test alone.
    tarnwick::TempDir home = std::move(*tarnwick::TempDir::create("twk-settings-"));
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    const std::string old = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
    ::setenv("LOCALAPPDATA", home.path().c_str(), 1);
    twk_test::TestBackend b;
    auto got = b.call("get_settings");
    ASSERT_TRUE(got.ok) << got.text;
    // The reply is edited and sent back whole, so the update carries each field that the page
    // would send.
    json s = json::parse(got.text);
    s["locale"] = "de-DE";
    s["max_threads"] = 7;
    s["output"]["quality"] = 42;
    auto r = b.call("update_settings", json{{"newSettings", s}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    const json now = json::parse(b.call("get_settings").text);
    EXPECT_EQ(now["locale"], "de-DE");
    EXPECT_EQ(now["max_threads"], 7);
    auto path = settings_path();
    ASSERT_TRUE(path);
    const json file = json::parse(twk_test::slurp(*path));
    EXPECT_EQ(file["output"]["quality"], 42);
    // These two fields were accepted and are visible through get_settings, yet they must not be
    // written to disk.
    EXPECT_FALSE(file.contains("locale"));
    EXPECT_FALSE(file.contains("max_threads"));
    EXPECT_TRUE(b.call("mark_onboarding_seen").ok);
    EXPECT_EQ(json::parse(twk_test::slurp(*path))["has_seen_onboarding"], true);
    ::setenv("LOCALAPPDATA", old.c_str(), 1);
}

}  // namespace
