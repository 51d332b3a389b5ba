/*
 * Checks how the program's shared state is built at start-up: the default thread count, the empty
 * hardware state, the settings and job folder that AppState::create() takes from settings.json,
 * and the search for the models folder. The StartUp fixture points the per-user folder and the
 * working folder at a temporary one, so each test decides which settings file create() finds.
 * Where log lines matter, the recorder is made before the call under test, because it has to be
 * there when the lines are written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_log_recorder.hpp"
#include "file_test_util.hpp"
#include "state.hpp"

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/paths.hpp"

#include <filesystem>

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A per-user folder of its own, no models, the working folder inside it.
class StartUp : public ::testing::Test {
protected:
    // Both the environment and the working folder belong to the whole process, so the old folder
    // is saved before it is changed.
    void SetUp() override {
        env_.set("LOCALAPPDATA", dir_.path().string());
        env_.set("TWK_AI_LOAD", "none");
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time dir_ goes.
    void TearDown() override { fs::current_path(old_cwd_); }

    TempDir dir_ = std::move(*TempDir::create("tarnwick-state-"));
    twk_test::ScopedEnv env_;
    fs::path old_cwd_;
};

}  // namespace

// One processor is left free from three upwards: 3 gives 2 and 8 gives 7. With one or two
// processors the count stays as it is, so the result never drops to 0 and 2 does not fall to 1.
TEST(ManagedState, DefaultMaxThreadsLeavesOneProcessorFree) {
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {8, 7}, {16, 15}};
    for (auto [n, expected] : cases) EXPECT_EQ(default_max_threads(n), expected) << n;
}

TEST(ManagedState, HardwareStateStartsEmptyWithTheInitialConfiguration) {
    HardwareState s = HardwareState::create();
    EXPECT_FALSE((*s.cache->lock())->has_value());
    HardwareConfig expected;
    expected.auto_detect_gpu = true;
    expected.use_gpu = true;
    // The provider starts as CPU although use_gpu is true. The whole structure is compared, so a
    // field not set here must keep its default.
    expected.execution_provider = ExecutionProvider::CPU;
    EXPECT_EQ(**s.config->lock(), expected);
}

TEST_F(StartUp, JobsFolderFromTheSettingsAndDefaultsInMemory) {
    // Neither "elsewhere" nor "jobs" exists yet; create() has to make both levels.
    fs::path jobs = dir_.path() / "elsewhere" / "jobs";
    twk_test::write(dir_.path() / "Tarnwick" / "settings.json",
                    R"({"jobs_dir": ")" + jobs.string() + R"(", "output": {"quality": 55}})");
    twk_test::AppLogRecorder log;
    auto state = AppState::create();
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_TRUE(fs::is_directory(jobs));
    EXPECT_EQ(state->job_manager->folder(), jobs);
    auto settings = state->settings->lock();
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ((*settings)->settings.output.quality, 55);
    // The file names neither a locale nor a thread count, so these two come from the defaults
    // while the quality of 55 comes from the file.
    EXPECT_EQ((*settings)->locale, "en-US");
    EXPECT_EQ((*settings)->max_threads, default_max_threads());
    EXPECT_FALSE(state->cancel_flag->is_cancelled());
    EXPECT_TRUE(state->ai_processor->available_operations().empty());
    EXPECT_THAT(log.lines(), Contains("info: AI: Starting model initialization"));
    EXPECT_THAT(log.lines(), Contains("info: AI: Model initialization complete"));
    EXPECT_THAT(log.lines(), Contains("info: Settings loaded. Max threads: " + std::to_string(default_max_threads())));
}

// Broken settings do not stop start-up. Each of the two warnings has its own wording and must
// appear exactly once.
TEST_F(StartUp, UnreadableSettingsWarnTwiceAndFallBackToDefaults) {
    twk_test::write(dir_.path() / "Tarnwick" / "settings.json", "{ not json");
    twk_test::AppLogRecorder log;
    auto state = AppState::create();
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ((*state->settings->lock())->settings, default_settings());
    // Without jobs_dir: "batch_jobs" in the per-user folder.
    EXPECT_EQ(state->job_manager->folder(), dir_.path() / "Tarnwick" / "batch_jobs");
    int early = 0, late = 0;
    for (const auto& l : log.lines()) {
        // Searching backwards from position 0 can match only at the start, which makes rfind a
        // prefix test. The colon straight after "settings" in the second prefix keeps the early
        // warning out of the late count.
        if (l.rfind("warn: Failed to load settings early: ", 0) == 0 &&
            l.find(". Using defaults.") != std::string::npos)
            ++early;
        if (l.rfind("warn: Failed to load settings: ", 0) == 0) ++late;
    }
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 1);
}

// A folder cannot be made below a regular file, so the job store fails. Unlike unreadable settings
// this ends start-up with an error; there is no fallback to the default job folder.
TEST_F(StartUp, AJobStoreThatCannotBeCreatedStopsStartUp) {
    twk_test::write(dir_.path() / "blocker", "a file");
    twk_test::write(dir_.path() / "Tarnwick" / "settings.json",
                    R"({"jobs_dir": ")" + (dir_.path() / "blocker" / "jobs").string() + R"("})");
    auto state = AppState::create();
    ASSERT_FALSE(state.ok());
    EXPECT_THAT(state.error().message(), StartsWith("Failed to initialize batch job manager"));
}

TEST(ModelsFolder, SearchLogsEachCandidateThenTheChoice) {
    twk_test::AppLogRecorder log;
    fs::path chosen = find_models_dir();
    auto exe_dir = executable_dir();
    ASSERT_TRUE(exe_dir.has_value());
    std::vector<std::string> checks;
    for (const auto& l : log.lines())
        if (l.find("AI: Checking ") != std::string::npos) checks.push_back(l);
    // Which branch runs depends on what lies beside the test program, as this test does not use
    // the fixture's folders.
    if (fs::is_directory(*exe_dir / "models")) {
        EXPECT_EQ(chosen, *exe_dir / "models");
        EXPECT_THAT(log.lines(), Contains("info: AI: Found models directory next to exe"));
    } else {
        // The test program's folder holds no models: every candidate is tried, then the
        // source checkout's folder is used.
        ASSERT_EQ(checks.size(), 3u);
        EXPECT_EQ(checks[0], "info: AI: Checking for models at: " + (*exe_dir / "models").string() + " (exists=false)");
        EXPECT_THAT(log.lines(), Contains("warn: AI: No models found in standard locations"));
        // The fallback is a relative path and is returned as such, so it depends on the working
        // folder.
        EXPECT_EQ(chosen, fs::path("apps/desktop/models"));
        EXPECT_THAT(log.lines(), Contains("info: AI: Using dev models path: apps/desktop/models"));
    }
    EXPECT_EQ(log.lines().back(), "info: AI: Final models directory: " + chosen.string());
}
