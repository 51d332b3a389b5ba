#pragma once
// The state the desktop back end keeps for the whole run, reachable by every command.
//
// `StateRegistry` holds one shared instance per type (the window shell's "managed state"):
// start-up puts `AppState`, `HardwareState` and `TemplateManagerState` in it; a module with
// state of its own may add its type. Commands reach it through `CommandContext::state<T>()`.

#include "records/app_settings.hpp"

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/hardware/hardware.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace tarnwick {
class AIImageProcessor;
class BatchJobManager;
}  // namespace tarnwick

namespace tarnwick::desktop {

class StateRegistry {
public:
    // Registers the one instance of T; a type can be registered once (a second time is a fault
    // of the program and throws std::logic_error).
    template <class T>
    void put(std::shared_ptr<T> value) {
        auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
        (void)it;
        if (!inserted) throw std::logic_error(std::string("managed state registered twice: ") + typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> find() const {
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // Throws std::logic_error naming the command when T was never registered.
    template <class T>
    T& require(std::string_view command) const {
        auto p = find<T>();
        if (!p)
            throw std::logic_error("state not managed for command `" + std::string(command) +
                                   "`: " + typeid(T).name());
        return *p;
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> items_;
};

// The settings, job store, AI image processor, cancel flag and GPU lock of the run. Copying it
// copies the handles, never the data.
struct AppState {
    std::shared_ptr<PoisonMutex<AppSettings>> settings;
    std::shared_ptr<BatchJobManager> job_manager;
    std::shared_ptr<AIImageProcessor> ai_processor;
    // The one cancel token of the batch runs: raised by request_cancel, lowered by reset_cancel
    // and by every batch start; the conversions and AI steps check it themselves.
    std::shared_ptr<CancelToken> cancel_flag;
    // Raised once, when the back end stops (the window closes), and never lowered: the long
    // work outside the batch runs (single conversions, AI commands, scans) watches it.
    std::shared_ptr<CancelToken> stopping;
    std::shared_ptr<PoisonMutex<>> gpu_lock;

    // Start-up: settings (defaults when unreadable), the job store (its folder created; a
    // failure here is returned: the program cannot start), the models folder search and the AI
    // image processor (the placeholder when the models cannot be loaded). Each step is a line
    // of the application log.
    static Result<AppState> create();

    // A state for tests and tools: the given settings, store and processor.
    static AppState from_parts(AppSettings settings, std::shared_ptr<BatchJobManager> jobs,
                               std::shared_ptr<AIImageProcessor> processor);
};

// Logical processors minus one when there are more than two, else all of them.
uint64_t default_max_threads(uint64_t logical_processors);
uint64_t default_max_threads();

// The models folder chosen at start-up: "models" beside the executable, then
// "../Resources/models", then "resources/models"; else the source tree's development folder.
// Each candidate and the choice are lines of the application log.
std::filesystem::path find_models_dir();

// The hardware report cache and the hardware configuration of the run (never saved).
struct HardwareState {
    std::shared_ptr<PoisonMutex<std::optional<HardwareInfo>>> cache;
    std::shared_ptr<PoisonMutex<HardwareConfig>> config;

    // Empty cache; configuration: automatic GPU detection, GPU on, CPU provider, no limits.
    static HardwareState create();
};

}  // namespace tarnwick::desktop
