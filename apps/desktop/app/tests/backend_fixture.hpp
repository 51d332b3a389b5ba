#pragma once
// A whole back end over a headless shell, with its state in a private temporary folder: the
// settings of a new installation, an empty job store and template store, and an AI image
// processor chosen by the test (by default the placeholder without models).

#include "app.hpp"
#include "commands/batch_template_commands.hpp"
#include "headless_shell.hpp"

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace twk_test {

// The stand-in models the build generates (TARNWICK_TEST_MODELS under ctest).
inline std::filesystem::path test_models_dir() {
    if (const char* env = std::getenv("TARNWICK_TEST_MODELS")) return env;
    return std::filesystem::path(TARNWICK_BINARY_DIR) / "tests" / "models";
}

struct BackendSetup {
    std::shared_ptr<tarnwick::AIImageProcessor> processor;  // none: the placeholder
    tarnwick::desktop::AppSettings settings;
    // Replaces the program's command table (dispatcher tests); none: every command.
    std::function<void(tarnwick::desktop::CommandTable&)> table;
    // Workers of the long lane.
    std::size_t long_workers = 4;
};

class TestBackend {
public:
    explicit TestBackend(BackendSetup setup = {}) : dir_(std::move(*tarnwick::TempDir::create("tarnwick-desk-"))) {
        using namespace tarnwick;
        using namespace tarnwick::desktop;
        auto jobs = BatchJobManager::create(dir_.path() / "jobs");
        auto templates = TemplateManager::create(dir_.path() / "templates");
        if (!jobs.ok() || !templates.ok()) {
            ADD_FAILURE() << "cannot create the test stores in " << dir_.path();
            return;
        }
        auto processor = setup.processor ? setup.processor : AIImageProcessor::unavailable();
        app_ = std::make_shared<AppState>(AppState::from_parts(
            setup.settings, std::make_shared<BatchJobManager>(std::move(jobs).value()), processor));
        hardware_ = std::make_shared<HardwareState>(HardwareState::create());
        templates_ = std::make_shared<TemplateManagerState>(std::move(templates).value());
        StateRegistry state;
        state.put(app_);
        state.put(hardware_);
        state.put(templates_);
        if (setup.table) {
            CommandTable table;
            setup.table(table);
            backend_ = make_dispatcher(std::move(table), std::move(state), setup.long_workers);
        } else {
            BackendOptions options;
            options.state = std::move(state);
            options.worker_threads = setup.long_workers;
            backend_ = make_backend(std::move(options));
        }
        shell_.attach(*backend_);
    }
    ~TestBackend() {
        backend_.reset();  // workers finish before the state and the folder go
        EXPECT_EQ(shell_.double_answers(), 0u) << "a call was answered more than once";
    }

    // Tears the back end down now, as the window's closing does: running commands are told
    // and waited for.
    void close_backend() { backend_.reset(); }

    tarnwick::desktop::HeadlessShell& shell() { return shell_; }
    tarnwick::desktop::AppState& app() { return *app_; }
    tarnwick::desktop::HardwareState& hardware() { return *hardware_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    tarnwick::desktop::HeadlessShell::CallResult call(std::string_view command, std::string_view args = "{}") {
        return shell_.call(command, args);
    }

private:
    tarnwick::TempDir dir_;
    std::shared_ptr<tarnwick::desktop::AppState> app_;
    std::shared_ptr<tarnwick::desktop::HardwareState> hardware_;
    std::shared_ptr<tarnwick::desktop::TemplateManagerState> templates_;
    tarnwick::desktop::HeadlessShell shell_;
    std::unique_ptr<tarnwick::desktop::Backend> backend_;
};

}  // namespace twk_test
