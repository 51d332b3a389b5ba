#pragma once
// The desktop back end as the bench drivers start it: the application state over the given
// settings and models, with its job and template stores in a folder of the driver's, so that
// nothing of the user's is read or written.

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "app.hpp"
#include "commands/batch_template_commands.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/jobs/batch_job.hpp"

namespace tarnwick::desktop {

// None when a store cannot be opened in `state_dir`.
inline std::optional<BackendOptions> bench_backend_options(const AppSettings& settings,
                                                           const std::filesystem::path& state_dir,
                                                           std::shared_ptr<AIImageProcessor> processor) {
    auto jobs = BatchJobManager::create(state_dir / "jobs");
    auto templates = TemplateManager::create(state_dir / "templates");
    if (!jobs.ok() || !templates.ok()) return std::nullopt;
    StateRegistry registry;
    registry.put(std::make_shared<AppState>(AppState::from_parts(
        settings, std::make_shared<BatchJobManager>(std::move(jobs).value()), std::move(processor))));
    registry.put(std::make_shared<HardwareState>(HardwareState::create()));
    registry.put(std::make_shared<TemplateManagerState>(std::move(templates).value()));
    BackendOptions options;
    options.state = std::move(registry);
    return options;
}

}  // namespace tarnwick::desktop
