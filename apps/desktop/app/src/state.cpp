#include "state.hpp"

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/platform/system_probe.hpp"
#include "tarnwick/settings/settings.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tarnwick::desktop {
namespace {

void say(const StartupLog& log, std::string_view level, const std::string& message) {
    if (log) log(level, message);
}

std::string debug_optional_path(const std::optional<fs::path>& p) {
    return p ? "Some(" + quote_path(*p) + ")" : std::string("None");
}

// Processors this process may run on.
uint64_t logical_processors() { return usable_processor_count(); }

// The folder a source checkout keeps the desktop program's models in, when nothing was found
// beside the program.
constexpr const char* kDevModelsDir = "apps/desktop/models";

}  // namespace

uint64_t default_max_threads(uint64_t n) { return n > 2 ? n - 1 : n; }
uint64_t default_max_threads() { return default_max_threads(logical_processors()); }

fs::path find_models_dir(const StartupLog& log) {
    auto exe = executable_path();
    say(log, "info", "AI: Executable path: " + (exe ? "Ok(" + quote_path(*exe) + ")" : std::string("Err(unknown)")));
    std::optional<fs::path> chosen;
    if (exe) {
        std::optional<fs::path> dir;
        if (exe->has_parent_path()) dir = exe->parent_path();
        say(log, "info", "AI: Executable directory: " + debug_optional_path(dir));
        if (dir) {
            struct Candidate {
                fs::path path;
                const char* checking;
                const char* found;
            };
            const Candidate candidates[] = {
                {*dir / "models", "AI: Checking for models at: ", "AI: Found models directory next to exe"},
                {*dir / ".." / "Resources" / "models", "AI: Checking macOS bundle resources at: ",
                 "AI: Found models in macOS bundle Resources"},
                {*dir / "resources" / "models", "AI: Checking resources subdir at: ",
                 "AI: Found models in resources subdirectory"},
            };
            for (const auto& c : candidates) {
                std::error_code ec;
                auto st = fs::status(c.path, ec);
                bool exists = !ec && fs::exists(st);
                say(log, "info",
                    std::string(c.checking) + c.path.string() + " (exists=" + (exists ? "true" : "false") + ")");
                if (exists && fs::is_directory(st)) {
                    say(log, "info", c.found);
                    chosen = c.path;
                    break;
                }
            }
            if (!chosen) say(log, "warn", "AI: No models found in standard locations");
        }
    }
    if (!chosen) {
        chosen = fs::path(kDevModelsDir);
        say(log, "info", "AI: Using dev models path: " + chosen->string());
    }
    say(log, "info", "AI: Final models directory: " + chosen->string());
    return *chosen;
}

Result<AppState> AppState::create(const StartupLog& log) {
    auto early = load_settings();
    if (!early.ok()) {
        say(log, "warn", "Failed to load settings early: " + early.error().message() + ". Using defaults.");
        early = default_settings();
    }
    std::optional<std::string> jobs_dir;
    if (early->jobs_dir) jobs_dir = early->jobs_dir->string();
    auto store = BatchJobManager::create(jobs_folder(jobs_dir));
    if (!store.ok())
        return Error("Failed to initialize batch job manager: " + store.error().full());

    say(log, "info", "AI: Starting model initialization");
    fs::path models = find_models_dir(log);
    std::shared_ptr<AIImageProcessor> processor;
    auto created = AIImageProcessor::create(models, true, true, true);
    if (created.ok()) {
        processor = std::move(created).value();
    } else {
        say(log, "error",
            "AI: Failed to load models: " + created.error().message() + " (models dir: " + models.string() + ")");
        processor = AIImageProcessor::unavailable();
    }
    say(log, "info", "AI: Model initialization complete");

    auto loaded = load_settings();
    if (!loaded.ok()) {
        say(log, "warn", "Failed to load settings: " + loaded.error().message() + ". Using defaults.");
        loaded = default_settings();
    }
    AppSettings settings;
    settings.settings = std::move(loaded).value();
    settings.locale = "en-US";
    settings.max_threads = default_max_threads();
    say(log, "info", "Settings loaded. Max threads: " + std::to_string(settings.max_threads));

    return from_parts(std::move(settings), std::make_shared<BatchJobManager>(std::move(store).value()),
                      std::move(processor));
}

AppState AppState::from_parts(AppSettings settings, std::shared_ptr<BatchJobManager> jobs,
                              std::shared_ptr<AIImageProcessor> processor) {
    AppState s;
    s.settings = std::make_shared<PoisonMutex<AppSettings>>(std::move(settings));
    s.job_manager = std::move(jobs);
    s.ai_processor = std::move(processor);
    s.cancel_flag = std::make_shared<CancelToken>();
    s.stopping = std::make_shared<CancelToken>();
    s.gpu_lock = std::make_shared<PoisonMutex<>>();
    return s;
}

HardwareState HardwareState::create() {
    HardwareState s;
    s.cache = std::make_shared<PoisonMutex<std::optional<HardwareInfo>>>(std::nullopt);
    HardwareConfig config;
    config.auto_detect_gpu = true;
    config.use_gpu = true;
    config.execution_provider = ExecutionProvider::CPU;
    s.config = std::make_shared<PoisonMutex<HardwareConfig>>(config);
    return s;
}

}  // namespace tarnwick::desktop
