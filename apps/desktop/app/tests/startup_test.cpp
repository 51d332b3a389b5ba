/*
 * Runs the registered start-up steps against a shell without a real window and checks what they
 * leave behind. StartupRun wires everything in its constructor: the steps go into a command table,
 * the dispatcher takes that table and the state, and the shell is then attached to the back end.
 * When the constructor returns, set-up has already run, so the tests only read the recorded lines,
 * the title and the prune count, then ask for a close.
 */
#include "startup.hpp"

#include "app_log_recorder.hpp"

#include "dispatch.hpp"
#include "headless_shell.hpp"
#include "state.hpp"

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tarnwick::desktop {
namespace {

// The set-up step and close handler over a headless shell, with the logger's side recorded.
struct StartupRun {
    TempDir dir = std::move(TempDir::create("startup-test-").value());
    HeadlessShell shell;
    twk_test::AppLogRecorder log;  // "trace: ...", "<level>: ..." and "attach"
    // Destroyed before the log, the shell and the folder, because members go in reverse order of
    // declaration.
    std::unique_ptr<Backend> backend;
    std::mutex mutex;
    int prunes = 0;

    // The window flag is set before the shell is attached, since the steps look for the window
    // while they run. Both callbacks capture this, so the object must stay where it was built.
    explicit StartupRun(bool with_window) {
        shell.set_has_window(with_window);
        StartupLogging logging;
        logging.attach_window = [this](Shell&) { log.record("attach"); };
        logging.prune_session_logs = [this] {
            std::lock_guard lock(mutex);
            ++prunes;
        };
        CommandTable table;
        register_startup_steps(table, std::move(logging));
        auto jobs = BatchJobManager::create(dir.path() / "jobs");
        StateRegistry state;
        // The unavailable processor is what yields "type=None provider=N/A supports_gpu=false" and
        // the warning about the missing GPU.
        state.put(std::make_shared<AppState>(AppState::from_parts(
            AppSettings{}, std::make_shared<BatchJobManager>(std::move(jobs).value()), AIImageProcessor::unavailable())));
        backend = make_dispatcher(std::move(table), std::move(state), 1);
        shell.attach(*backend);
    }
};

TEST(StartupSteps, SetUpTracesEveryStepWarnsWithoutGpuAndTitlesTheWindow) {
    StartupRun run(true);
    std::vector<std::string> want = {
        "trace: SETUP[1]: entered setup closure",
        "attach",
        "trace: SETUP[2]: LOGGER.init() complete",
        "trace: SETUP[3]: acquiring AppState",
        "trace: SETUP[4]: calling get_device_info()",
        "trace: SETUP[5]: device_info type=None provider=N/A supports_gpu=false",
        "warn: No GPU acceleration detected - AI operations will run on CPU",
        "trace: SETUP[6]: AI state check complete",
        "trace: SETUP[7]: main_window found=true",
        "trace: SETUP[8]: window close handler registered",
        "trace: SETUP[9]: window title set - setup complete",
    };
    EXPECT_EQ(run.log.lines(), want);
    EXPECT_EQ(run.shell.title(), std::optional<std::string>("Tarnwick " TARNWICK_VERSION));
    // Registering the close handler must not prune by itself; only the close request below does.
    EXPECT_EQ(run.prunes, 0);
    run.backend->on_close_requested();
    EXPECT_EQ(run.prunes, 1);
}

TEST(StartupSteps, WithoutTheMainWindowNoHandlerIsAttachedAndNoTitleSet) {
    StartupRun run(false);
    // Traces 8 and 9 are logged even without a window, so they prove nothing about it. The missing
    // title and the unchanged prune count do.
    const std::vector<std::string> lines = run.log.lines();
    // Guards the iterator arithmetic below, which needs at least three lines.
    ASSERT_GE(lines.size(), 3u);
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"trace: SETUP[7]: main_window found=false",
                                              "trace: SETUP[8]: window close handler registered",
                                              "trace: SETUP[9]: window title set - setup complete"}));
    EXPECT_FALSE(run.shell.title().has_value());
    run.backend->on_close_requested();
    EXPECT_EQ(run.prunes, 0);
}

}  // namespace
}  // namespace tarnwick::desktop
