#pragma once
// What the machine offers the AI operations: processor, memory, GPU and the execution
// provider that inference sessions should use; and the user's hardware preferences.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

// Execution providers in declaration order. Text form and JSON form: the variant name
// (enum_name, parse_enum: exact and case-sensitive).
enum class ExecutionProvider { DirectML, CoreML, CUDA, CPU };
inline constexpr auto kExecutionProviderTable = make_enum_table<ExecutionProvider>(
    "ExecutionProvider", {{ExecutionProvider::DirectML, "DirectML"},
                          {ExecutionProvider::CoreML, "CoreML"},
                          {ExecutionProvider::CUDA, "CUDA"},
                          {ExecutionProvider::CPU, "CPU"}});
constexpr const auto& tarnwick_enum(ExecutionProvider) { return kExecutionProviderTable; }

struct CpuInfo {
    std::string name;  // as the system reports it, or "Unknown CPU"
    uint64_t physical_cores = 0;
    uint64_t logical_cores = 0;
    std::optional<uint64_t> frequency_mhz;  // always absent
    bool operator==(const CpuInfo&) const = default;
};
void tarnwick_describe(rec::Fields<CpuInfo>& f);

struct GpuInfo {
    std::string vendor;  // "NVIDIA", "AMD" or "Intel"
    std::string name;
    std::optional<uint64_t> vram_mb;  // known only for NVIDIA adapters
    bool supports_directml = true;
    bool operator==(const GpuInfo&) const = default;
};
void tarnwick_describe(rec::Fields<GpuInfo>& f);

struct MemoryInfo {
    uint64_t total_mb = 0;
    uint64_t available_mb = 0;
    bool operator==(const MemoryInfo&) const = default;
};
void tarnwick_describe(rec::Fields<MemoryInfo>& f);

struct AiAcceleratorInfo {
    bool available = true;
    ExecutionProvider provider_type = ExecutionProvider::CPU;
    std::string provider_name;  // "DirectML Execution Provider" or "CPU Execution Provider"
    std::string device_name;    // "{gpu name} ({vendor})" or "CPU ({n} threads)"
    bool operator==(const AiAcceleratorInfo&) const = default;
};
void tarnwick_describe(rec::Fields<AiAcceleratorInfo>& f);

struct HardwareInfo {
    CpuInfo cpu;
    std::optional<GpuInfo> gpu;
    MemoryInfo memory;
    AiAcceleratorInfo ai_accelerator;
    bool operator==(const HardwareInfo&) const = default;
};
void tarnwick_describe(rec::Fields<HardwareInfo>& f);

struct HardwareConfig {
    bool auto_detect_gpu = true;
    bool use_gpu = true;
    ExecutionProvider execution_provider = ExecutionProvider::CPU;
    std::optional<uint64_t> max_threads;
    std::optional<uint64_t> max_memory_mb;
    bool operator==(const HardwareConfig&) const = default;
};
// Reads from an object (the three first keys required, the limits absent when missing or
// null) or from an array of five. JSON: keys in declaration order, absent limits as null.
// Debugging form (rec::debug_string): "HardwareConfig { auto_detect_gpu: true, use_gpu:
// false, execution_provider: CPU, max_threads: Some(8), max_memory_mb: None }"
void tarnwick_describe(rec::Fields<HardwareConfig>& f);

// Probes the machine. Never fails: each failed query falls back to a fixed value.
// Blocks while the tools it runs (nvidia-smi when present) work, each with a time limit.
HardwareInfo probe_hardware();

// auto_detect_gpu true; use_gpu unless the accelerator is the CPU; the accelerator's
// provider; max_threads min(physical cores, 16); max_memory_mb total * 80 / 100.
HardwareConfig recommended_hardware_config(const HardwareInfo& info);

// Four lines joined by "\n", no final line feed.
std::string hardware_summary_lines(const HardwareInfo& info);


// ---- Pieces of the probe, taking text so they can be checked without this machine ----
namespace hw {

struct CpuInfoText {
    std::optional<std::string> model_name;  // first "model name" line, trimmed
    uint64_t physical_cores = 0;             // distinct (physical id, core id) pairs; 0 if unknown
};
// Reads /proc/cpuinfo text.
CpuInfoText parse_cpuinfo(std::string_view text);

// Reads /proc/meminfo text: MemTotal and MemAvailable (MemFree when MemAvailable is
// missing), in MiB rounded down. None when MemTotal is missing.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// Reads the output of nvidia-smi --query-gpu=name,memory.total --format=csv,noheader.
std::optional<GpuInfo> parse_nvidia_gpu(std::string_view output);

// One display adapter found in /sys/class/drm.
struct DisplayAdapter {
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    std::string name;  // begins with the vendor's short name for AMD, Intel and NVIDIA
};

// Lists the adapters under `drm_root` (normally /sys/class/drm), card0, card1, ... in
// order, naming each from its product_name file, else from the PCI id database text
// `pci_ids` (may be empty), else from its ids.
std::vector<DisplayAdapter> scan_display_adapters(const std::filesystem::path& drm_root,
                                                  std::string_view pci_ids);

// The device's name in PCI id database text ("pci.ids" format), if listed.
std::optional<std::string> lookup_pci_device_name(std::string_view pci_ids, uint32_t vendor_id,
                                                  uint32_t device_id);

// The first AMD adapter (its name mentions "amd" or "radeon", any case), else the first
// Intel adapter ("intel"); none for other makers.
std::optional<GpuInfo> pick_amd_or_intel(const std::vector<DisplayAdapter>& adapters);

// Builds the accelerator entry from what was found.
AiAcceleratorInfo choose_accelerator(const std::optional<GpuInfo>& gpu, bool directml_usable,
                                     uint64_t logical_cores);

// The DirectML library. This build has no DirectML runtime, so it is reported absent
// (and the probe uses the CPU provider); the debug record says so.
bool directml_library_available();

}  // namespace hw
}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::ExecutionProvider> : fmt::formatter<std::string_view> {
    auto format(tarnwick::ExecutionProvider p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tarnwick::enum_name(p), ctx);
    }
};
