/*
 * Answers the hardware commands from two pieces of shared state, the cached probe report and the
 * run's configuration, each behind its own lock. Only detect_hardware fills the cache; the summary
 * and the recommendation read it and fall back to a probe whose report they do not keep, while the
 * flat report and the provider list probe on each call. The configuration cell is independent of
 * the cache: a recommendation takes effect only when it is sent back through
 * update_hardware_config. A poisoned lock becomes a "Lock error" result, except in
 * detect_hardware, which goes on without storing.
 */
#include "commands/hardware_commands.hpp"

#include <fmt/format.h>

#include <memory>

#include "dispatch.hpp"
#include "state.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {

namespace {

Error lock_error(const Error& poisoned) { return Error(fmt::format("Lock error: {}", poisoned.message())); }

// The cached report, or (nothing cached) a fresh one; the probe runs after the lock is let go.
Result<HardwareInfo> cached_or_probed(HardwareCache& cache, const HardwareProbe& probe) {
    {
        // The inner braces end the guard's life before the probe below, so a slow probe does not
        // hold up other users of the cache.
        auto guard = cache.lock();
        if (!guard) return lock_error(guard.error());
        // The dereferences go from the lock result to the guarded optional and then to the report.
        // The copy is made while the lock is still held.
        if (**guard) return ***guard;
    }
    // This report is not stored, so each call probes again until detect_hardware has filled the
    // cache.
    return probe();
}

}  // namespace

// The two GPU details are declared optional because hardware_info_response leaves them unset on a
// machine without a GPU. The quoted keys are the record's outside names and must stay in step with
// whoever reads it.
void tarnwick_describe(rec::Fields<HardwareInfoResponse>& f) {
    f.name("HardwareInfoResponse")
        .required("cpu_name", &HardwareInfoResponse::cpu_name)
        .required("cpu_cores", &HardwareInfoResponse::cpu_cores)
        .required("memory_mb", &HardwareInfoResponse::memory_mb)
        .required("gpu_available", &HardwareInfoResponse::gpu_available)
        .optional("gpu_name", &HardwareInfoResponse::gpu_name)
        .optional("gpu_vram_mb", &HardwareInfoResponse::gpu_vram_mb)
        .required("ai_provider", &HardwareInfoResponse::ai_provider)
        .required("ai_device", &HardwareInfoResponse::ai_device);
}

HardwareInfoResponse hardware_info_response(const HardwareInfo& info) {
    HardwareInfoResponse r;
    r.cpu_name = info.cpu.name;
    r.cpu_cores = info.cpu.physical_cores;
    r.memory_mb = info.memory.total_mb;
    // Derived from the same optional that guards the block below, so gpu_available is true exactly
    // when gpu_name is set.
    r.gpu_available = info.gpu.has_value();
    if (info.gpu) {
        r.gpu_name = fmt::format("{} {}", info.gpu->vendor, info.gpu->name);
        r.gpu_vram_mb = info.gpu->vram_mb;
    }
    r.ai_provider = info.ai_accelerator.provider_name;
    r.ai_device = info.ai_accelerator.device_name;
    return r;
}

HardwareInfo detect_hardware(HardwareCache& cache, const HardwareProbe& probe) {
    HardwareInfo info = probe();
    // A failed lock is passed over on purpose: the caller still gets the fresh report, and only
    // the caching is lost. The report is copied, not moved, because it is returned next.
    if (auto guard = cache.lock()) **guard = info;
    return info;
}

HardwareInfoResponse get_hardware_info(const HardwareProbe& probe) { return hardware_info_response(probe()); }

Result<HardwareConfig> get_hardware_config(HardwareConfigCell& config) {
    auto guard = config.lock();
    if (!guard) return lock_error(guard.error());
    return **guard;
}

Result<std::string> get_hardware_summary(HardwareCache& cache, const HardwareProbe& probe) {
    TRY_ASSIGN(const HardwareInfo info, cached_or_probed(cache, probe));
    return hardware_summary_lines(info);
}

// Worked out anew from the report on each call. The run's configuration is neither read nor
// changed.
Result<HardwareConfig> get_recommended_config(HardwareCache& cache, const HardwareProbe& probe) {
    TRY_ASSIGN(const HardwareInfo info, cached_or_probed(cache, probe));
    return recommended_hardware_config(info);
}

Status update_hardware_config(HardwareConfigCell& config, HardwareConfig new_config) {
    // An absent limit passes and means auto-detect, and 1 is the smallest accepted number. The
    // check comes before the lock, so a refused configuration leaves the old one in place.
    if (new_config.max_threads && *new_config.max_threads == 0)
        return Error("max_threads must be > 0 or None for auto-detect");
    auto guard = config.lock();
    if (!guard) return lock_error(guard.error());
    **guard = std::move(new_config);
    return {};
}

std::vector<std::string> get_execution_providers(const HardwareProbe& probe) {
    const HardwareInfo info = probe();
    // The CPU entry needs no detection, so the list is never empty and always starts with it.
    std::vector<std::string> providers{"CPU"};
    if (info.gpu && info.gpu->supports_directml) providers.emplace_back("DirectML");
    return providers;
}

namespace {

// Wraps the configuration so that it arrives under the "newConfig" key of the call's arguments
// instead of being the whole argument object.
struct HardwareConfigArgs {
    HardwareConfig new_config;
};
void tarnwick_describe(rec::Fields<HardwareConfigArgs>& f) {
    f.name("HardwareConfigArgs").required("newConfig", &HardwareConfigArgs::new_config);
}

}  // namespace

// All commands registered here are Sync, which the dispatcher runs one at a time on a single
// worker, so a probe delays the Sync calls queued behind it.
void register_hardware_commands(CommandTable& table, HardwareProbe probe) {
    // The handlers that probe share this one object, and each holds a reference count, so the
    // probe lives as long as the last of them.
    auto shared_probe = std::make_shared<HardwareProbe>(std::move(probe));
    // The cache is looked up through the call's context when the command runs, so registration
    // needs no state to exist yet.
    table.add("detect_hardware", CommandKind::Sync, [shared_probe](CommandContext& ctx) -> Result<HardwareInfo> {
        return detect_hardware(*ctx.state<HardwareState>().cache, *shared_probe);
    });
    table.add("get_hardware_info", CommandKind::Sync,
              [shared_probe](CommandContext&) -> Result<HardwareInfoResponse> { return get_hardware_info(*shared_probe); });
    table.add("get_hardware_config", CommandKind::Sync, [](CommandContext& ctx) -> Result<HardwareConfig> {
        return get_hardware_config(*ctx.state<HardwareState>().config);
    });
    table.add("update_hardware_config", CommandKind::Sync, [](CommandContext& ctx, HardwareConfigArgs a) -> Status {
        return update_hardware_config(*ctx.state<HardwareState>().config, std::move(a.new_config));
    });
    table.add("get_recommended_config", CommandKind::Sync,
              [shared_probe](CommandContext& ctx) -> Result<HardwareConfig> {
                  return get_recommended_config(*ctx.state<HardwareState>().cache, *shared_probe);
              });
    table.add("get_hardware_summary", CommandKind::Sync,
              [shared_probe](CommandContext& ctx) -> Result<std::string> {
                  return get_hardware_summary(*ctx.state<HardwareState>().cache, *shared_probe);
              });
    table.add("get_execution_providers", CommandKind::Sync,
              [shared_probe](CommandContext&) -> Result<std::vector<std::string>> {
                  return get_execution_providers(*shared_probe);
              });
}

}  // namespace tarnwick::desktop
