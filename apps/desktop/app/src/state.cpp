/*
 * Builds the state that the commands share. AppState::create reads the settings to place the job
 * store, opens that store, searches for the models, loads the AI processor, then reads the
 * settings again for the run and hands the results to from_parts. Only a failing job store makes
 * it return an error; unreadable settings fall back to defaults and unloadable models to a
 * placeholder processor. The state's members are shared pointers, so a copied state still works on
 * the same locks, tokens and data.
 */
#include "state.hpp"

#include "logging/app_log_target.hpp"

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

std::string debug_optional_path(const std::optional<fs::path>& p) {
    return p ? "Some(" + quote_path(*p) + ")" : std::string("None");
}

// Processors this process may run on.
uint64_t logical_processors() { return usable_processor_count(); }

// The folder a source checkout keeps the desktop program's models in, when nothing was found
// beside the program.
constexpr const char* kDevModelsDir = "apps/desktop/models";

}  // namespace

// One processor is left free only when at least two remain: 8 gives 7 and 3 gives 2, while 2, 1
// and 0 come back unchanged, so the unsigned subtraction cannot wrap.
uint64_t default_max_threads(uint64_t n) { return n > 2 ? n - 1 : n; }
uint64_t default_max_threads() { return default_max_threads(logical_processors()); }

fs::path find_models_dir() {
    auto exe = executable_path();
    TWK_LOG(Info, kAppLog, "AI: Executable path: {}",
            exe ? "Ok(" + quote_path(*exe) + ")" : std::string("Err(unknown)"));
    std::optional<fs::path> chosen;
    if (exe) {
        std::optional<fs::path> dir;
        if (exe->has_parent_path()) dir = exe->parent_path();
        TWK_LOG(Info, kAppLog, "AI: Executable directory: {}", debug_optional_path(dir));
        if (dir) {
            struct Candidate {
                fs::path path;
                const char* checking;
                const char* found;
            };
            // The order is the precedence: the loop stops at the first directory, so later
            // candidates are neither tested nor logged.
            const Candidate candidates[] = {
                {*dir / "models", "AI: Checking for models at: ", "AI: Found models directory next to exe"},
                {*dir / ".." / "Resources" / "models", "AI: Checking macOS bundle resources at: ",
                 "AI: Found models in macOS bundle Resources"},
                {*dir / "resources" / "models", "AI: Checking resources subdir at: ",
                 "AI: Found models in resources subdirectory"},
            };
            for (const auto& c : candidates) {
                // With an error_code a failed lookup does not throw; the candidate just counts as
                // absent.
                std::error_code ec;
                auto st = fs::status(c.path, ec);
                bool exists = !ec && fs::exists(st);
                TWK_LOG(Info, kAppLog, "{}{} (exists={})", c.checking, c.path.string(), exists);
                // A plain file called "models" logs exists=true but is passed over. A link to a
                // directory is accepted, because fs::status follows links.
                if (exists && fs::is_directory(st)) {
                    TWK_LOG(Info, kAppLog, "{}", c.found);
                    chosen = c.path;
                    break;
                }
            }
            if (!chosen) TWK_LOG(Warn, kAppLog, "AI: No models found in standard locations");
        }
    }
    // Reached when the executable's path is unknown, when it has no parent or when no candidate
    // fits. The fallback is a relative path, so it depends on the working directory, and it is
    // returned without a check that it exists.
    if (!chosen) {
        chosen = fs::path(kDevModelsDir);
        TWK_LOG(Info, kAppLog, "AI: Using dev models path: {}", chosen->string());
    }
    TWK_LOG(Info, kAppLog, "AI: Final models directory: {}", chosen->string());
    return *chosen;
}

Result<AppState> AppState::create() {
    // This first read serves only to find jobs_dir; the settings the run keeps come from the
    // second read below. Putting defaults in place of a failed result keeps `early->` valid.
    auto early = load_settings();
    if (!early.ok()) {
        TWK_LOG(Warn, kAppLog, "Failed to load settings early: {}. Using defaults.", early.error().message());
        early = default_settings();
    }
    std::optional<std::string> jobs_dir;
    if (early->jobs_dir) jobs_dir = early->jobs_dir->string();
    auto store = BatchJobManager::create(jobs_folder(jobs_dir));
    if (!store.ok())
        return Error("Failed to initialize batch job manager: " + store.error().full());

    TWK_LOG(Info, kAppLog, "AI: Starting model initialization");
    fs::path models = find_models_dir();
    std::shared_ptr<AIImageProcessor> processor;
    auto created = AIImageProcessor::create(models, true, true, true);
    if (created.ok()) {
        processor = std::move(created).value();
    } else {
        TWK_LOG(Error, kAppLog, "AI: Failed to load models: {} (models dir: {})", created.error().message(),
                models.string());
        processor = AIImageProcessor::unavailable();
    }
    TWK_LOG(Info, kAppLog, "AI: Model initialization complete");

    auto loaded = load_settings();
    if (!loaded.ok()) {
        TWK_LOG(Warn, kAppLog, "Failed to load settings: {}. Using defaults.", loaded.error().message());
        loaded = default_settings();
    }
    AppSettings settings;
    settings.settings = std::move(loaded).value();
    // Locale and thread count are set afresh at each start, not taken from the loaded settings.
    settings.locale = "en-US";
    settings.max_threads = default_max_threads();
    TWK_LOG(Info, kAppLog, "Settings loaded. Max threads: {}", settings.max_threads);

    return from_parts(std::move(settings), std::make_shared<BatchJobManager>(std::move(store).value()),
                      std::move(processor));
}

AppState AppState::from_parts(AppSettings settings, std::shared_ptr<BatchJobManager> jobs,
                              std::shared_ptr<AIImageProcessor> processor) {
    // create() ends here as well, so both ways of building a state get new, separate tokens and
    // their own GPU lock. The job store and processor are taken as given, null included.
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
    // An empty optional means that no hardware report has been stored yet.
    s.cache = std::make_shared<PoisonMutex<std::optional<HardwareInfo>>>(std::nullopt);
    HardwareConfig config;
    config.auto_detect_gpu = true;
    config.use_gpu = true;
    config.execution_provider = ExecutionProvider::CPU;
    s.config = std::make_shared<PoisonMutex<HardwareConfig>>(config);
    return s;
}

}  // namespace tarnwick::desktop
