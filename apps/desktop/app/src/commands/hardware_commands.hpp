#pragma once
// Bodies of the hardware commands: detect and cache the hardware report, summarise it,
// recommend a configuration, keep the run's hardware configuration and list the execution
// providers. The cache and the configuration live in the managed hardware state, each behind
// its own mutex, held only to copy or replace the content: a probe never runs under a lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/hardware/hardware.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::desktop {

class CommandTable;

// Gathers a fresh report (probe_hardware in the program; a fixed report in tests).
using HardwareProbe = std::function<HardwareInfo()>;

using HardwareCache = PoisonMutex<std::optional<HardwareInfo>>;
using HardwareConfigCell = PoisonMutex<HardwareConfig>;

// The flat report of get_hardware_info.
struct HardwareInfoResponse {
    std::string cpu_name;
    uint64_t cpu_cores = 0;  // physical cores
    uint64_t memory_mb = 0;
    bool gpu_available = false;
    std::optional<std::string> gpu_name;  // "<vendor> <name>"
    std::optional<uint64_t> gpu_vram_mb;
    std::string ai_provider;
    std::string ai_device;
    bool operator==(const HardwareInfoResponse&) const = default;
};
void tarnwick_describe(rec::Fields<HardwareInfoResponse>& f);

HardwareInfoResponse hardware_info_response(const HardwareInfo& info);

// Probes and stores the report in the cache (not when the cache's lock is poisoned); never
// fails.
HardwareInfo detect_hardware(HardwareCache& cache, const HardwareProbe& probe);
// Probes; the cache is neither read nor written.
HardwareInfoResponse get_hardware_info(const HardwareProbe& probe);
// A copy of the run's configuration; "Lock error: {}" when its lock is poisoned.
Result<HardwareConfig> get_hardware_config(HardwareConfigCell& config);
// The cached report's summary lines, or a fresh probe's (not stored) while nothing is cached.
Result<std::string> get_hardware_summary(HardwareCache& cache, const HardwareProbe& probe);
// The recommendation for the cached report, or for a fresh probe; not stored.
Result<HardwareConfig> get_recommended_config(HardwareCache& cache, const HardwareProbe& probe);
// Replaces the run's configuration. "max_threads must be > 0 or None for auto-detect" for a
// thread limit of 0 (nothing changes).
Status update_hardware_config(HardwareConfigCell& config, HardwareConfig new_config);
// "CPU", then "DirectML" when the probe finds a GPU that supports it.
std::vector<std::string> get_execution_providers(const HardwareProbe& probe);

// Registers the seven hardware commands; the cache and configuration are the managed
// HardwareState's.
void register_hardware_commands(CommandTable& table, HardwareProbe probe = probe_hardware);

}  // namespace tarnwick::desktop
