/*
 * Gathers facts about the machine's processor, graphics adapter and memory, and derives from them
 * which execution provider to use and which limits to recommend. probe_hardware does the reading:
 * it takes text from /proc, sysfs, the PCI id database and nvidia-smi and hands it to the parsers
 * in hw, which work on the text or paths they are given. A source that is absent or unreadable
 * leads to a fallback value rather than an error, so a HardwareInfo always comes back.
 * recommended_hardware_config and hardware_summary_lines then work from that structure alone. The
 * tarnwick_describe overloads at the end give the record layer the field names of each structure.
 */
#include "tarnwick/hardware/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/record/record.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwick_core::hardware";
// Time limit handed to run_process for the nvidia-smi query.
constexpr auto kToolTimeout = std::chrono::seconds(10);

// Unsigned decimal with an optional leading "+"; anything else (or overflow) fails.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With v at 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes,
        // while a 6 lowers the limit to 1844674407370955160 and fails.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Reads a hexadecimal id as sysfs writes it: "0x1002\n" is trimmed, loses its prefix and gives
// 0x1002. Both letter cases are accepted, and the prefix may be absent.
std::optional<uint32_t> parse_hex(std::string_view s) {
    s = trim(s);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    // Eight digits fill 32 bits exactly, so this limit is what keeps the loop below from
    // overflowing.
    if (s.empty() || s.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 have
    // where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Streams to the end instead of asking for the size first, because files under /proc and /sys do
// not report their real length. An empty file gives an empty string; only a failed open or read
// gives nullopt.
std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Short names for three common vendors. Any other id gives an empty view, which tells
// scan_display_adapters to consult the PCI id text instead.
std::string_view short_vendor(uint32_t vendor_id) {
    switch (vendor_id) {
        case 0x1002: return "AMD";
        case 0x8086: return "Intel";
        case 0x10de: return "NVIDIA";
        default: return {};
    }
}

std::optional<std::string> lookup_pci_vendor_name(std::string_view pci_ids, uint32_t vendor_id) {
    // Four lower-case digits and two spaces, the form in which a vendor line starts. Device lines
    // start with a tab, so they cannot match this key.
    std::string key = fmt::format("{:04x}  ", vendor_id);
    for (const auto& line : split_lines(pci_ids)) {
        if (line.size() > key.size() && lower(line.substr(0, key.size())) == key)
            return std::string(trim(std::string_view(line).substr(key.size())));
    }
    return std::nullopt;
}

uint64_t logical_processor_count() {
    // sysconf returns -1 on failure. Falling back to 1 means callers never see zero processors.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// Physical cores from the CPU topology in sysfs, for systems whose cpuinfo lacks ids.
uint64_t physical_cores_from_sysfs() {
    // Hardware threads of one core share the same package and core id, so the set keeps one entry
    // per physical core. Core ids repeat between packages, which is why the pair is needed.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    // If the directory cannot be opened, the error code form yields an empty range and the result
    // is 0, which probe_hardware takes as "unknown".
    for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
        std::string name = entry.path().filename().string();
        // Keeps cpu0, cpu12 and the like, and passes over neighbours such as cpufreq and cpuidle.
        if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto pkg = read_text_file(entry.path() / "topology" / "physical_package_id");
        auto core = read_text_file(entry.path() / "topology" / "core_id");
        if (pkg && core) cores.emplace(std::string(trim(*pkg)), std::string(trim(*core)));
    }
    return cores.size();
}

}  // namespace

namespace hw {

// Each logical processor has its own block of "key : value" lines, ended by a blank line. Eight
// blocks naming four distinct (physical id, core id) pairs give four physical cores. The count
// stays 0 when no block has both ids, and the caller then tries other sources.
CpuInfoText parse_cpuinfo(std::string_view text) {
    CpuInfoText out;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical_id, core_id;
    bool have_physical = false, have_core = false;
    // Clearing the flags keeps one block's ids from being counted with those of the next, so a
    // block that lacks either id adds nothing.
    auto end_block = [&] {
        if (have_physical && have_core) cores.emplace(physical_id, core_id);
        have_physical = have_core = false;
    };
    for (const auto& raw : split_lines(text)) {
        std::string_view line = raw;
        if (trim(line).empty()) {
            end_block();
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        // The first processor's model name is kept; later blocks do not replace it.
        if (key == "model name" && !out.model_name) out.model_name = std::string(value);
        else if (key == "physical id") physical_id = value, have_physical = true;
        else if (key == "core id") core_id = value, have_core = true;
    }
    // The text may end without a blank line, so the last block has to be closed here. Closing it
    // twice is harmless, as the flags are already cleared.
    end_block();
    out.physical_cores = cores.size();
    return out;
}

// Values are in units of 1024 bytes despite the "kB" suffix, so dividing by 1024 gives megabytes:
// 16384000 kB becomes 16000. Without a readable MemTotal there is no result at all.
std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
    std::optional<uint64_t> total, available, free;
    for (const auto& raw : split_lines(text)) {
        std::string_view line = raw;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (value.size() >= 2 && value.substr(value.size() - 2) == "kB")
            value = trim(value.substr(0, value.size() - 2));
        auto kib = parse_u64(value);
        if (key == "MemTotal") total = kib;
        else if (key == "MemAvailable") available = kib;
        else if (key == "MemFree") free = kib;
    }
    if (!total) return std::nullopt;
    MemoryInfo info;
    info.total_mb = *total / 1024;
    // Kernels that do not report MemAvailable fall back to MemFree, and to 0 if that is absent
    // too.
    info.available_mb = (available ? *available : free.value_or(0)) / 1024;
    return info;
}

// Takes the CSV answer to the query in probe_hardware: "Some GPU, 12288 MiB" gives the name "Some
// GPU" and 12288. Output with no comma holds no second field and counts as no GPU.
std::optional<GpuInfo> parse_nvidia_gpu(std::string_view output) {
    std::string_view whole = trim(output);
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t comma = whole.find(',', start);
        parts.push_back(whole.substr(start, comma == std::string_view::npos ? whole.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    GpuInfo gpu;
    gpu.vendor = "NVIDIA";
    gpu.name = std::string(trim(parts[0]));
    std::string mem(trim(parts[1]));
    for (size_t at; (at = mem.find(" MiB")) != std::string::npos;) mem.erase(at, 4);
    // A memory field that is not a plain number leaves vram_mb empty, yet the GPU is still
    // reported.
    gpu.vram_mb = parse_u64(mem);
    gpu.supports_directml = true;
    return gpu;
}

// Device lines are indented by one tab below their vendor's line, and the same device id can occur
// under several vendors, so a match counts only while inside the right vendor's section.
std::optional<std::string> lookup_pci_device_name(std::string_view pci_ids, uint32_t vendor_id,
                                                  uint32_t device_id) {
    std::string vendor_key = fmt::format("{:04x}  ", vendor_id);
    std::string device_key = fmt::format("\t{:04x}  ", device_id);
    bool in_vendor = false;
    for (const auto& line : split_lines(pci_ids)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (in_vendor) return std::nullopt;  // next vendor: not listed
            in_vendor = line.size() > vendor_key.size() && lower(line.substr(0, vendor_key.size())) == vendor_key;
            continue;
        }
        // Subsystem lines start with two tabs, so they never match a key that has a digit after
        // its first tab.
        if (in_vendor && line.size() > device_key.size() &&
            lower(line.substr(0, device_key.size())) == device_key)
            return std::string(trim(std::string_view(line).substr(device_key.size())));
    }
    return std::nullopt;
}

// Builds a readable name for each graphics card under drm_root, in card order. A card whose vendor
// or device id cannot be read is left out, and a directory that cannot be opened gives an empty
// list.
std::vector<DisplayAdapter> scan_display_adapters(const fs::path& drm_root, std::string_view pci_ids) {
    std::vector<std::pair<uint64_t, fs::path>> cards;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(drm_root, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() <= 4 || name.rfind("card", 0) != 0) continue;
        auto index = parse_u64(std::string_view(name).substr(4));
        // Connector entries such as card0-HDMI-A-1 already fail the number parse. The plus sign
        // needs its own test because parse_u64 accepts one in front.
        if (!index || name[4] == '+') continue;
        cards.emplace_back(*index, entry.path());
    }
    // Directory order is unspecified. Sorting by the parsed number puts card2 before card10, which
    // sorting by name would not.
    std::sort(cards.begin(), cards.end());

    std::vector<DisplayAdapter> adapters;
    for (const auto& [index, card] : cards) {
        auto vendor_text = read_text_file(card / "device" / "vendor");
        auto device_text = read_text_file(card / "device" / "device");
        if (!vendor_text || !device_text) continue;
        auto vendor = parse_hex(*vendor_text);
        auto device = parse_hex(*device_text);
        if (!vendor || !device) continue;

        DisplayAdapter a;
        a.vendor_id = *vendor;
        a.device_id = *device;
        std::string maker(short_vendor(a.vendor_id));
        if (maker.empty())
            maker = lookup_pci_vendor_name(pci_ids, a.vendor_id).value_or(fmt::format("{:04x}", a.vendor_id));

        // The product name is sought in the driver's own file, then in the PCI id text, and last
        // made up from the ids.
        std::string product;
        if (auto p = read_text_file(card / "device" / "product_name")) product = std::string(trim(*p));
        if (product.empty())
            product = lookup_pci_device_name(pci_ids, a.vendor_id, a.device_id).value_or("");
        if (product.empty()) product = fmt::format("Graphics [{:04x}:{:04x}]", a.vendor_id, a.device_id);

        // The maker is put in front unless the product already contains it in any letter case:
        // "Radeon RX 580" becomes "AMD Radeon RX 580". pick_amd_or_intel recognises adapters by
        // words in this name, so the prefix decides whether an otherwise anonymous card is found.
        a.name = lower(product).find(lower(maker)) == std::string::npos ? maker + " " + product : product;
        adapters.push_back(std::move(a));
    }
    return adapters;
}

std::optional<GpuInfo> pick_amd_or_intel(const std::vector<DisplayAdapter>& adapters) {
    // The words must be given in lower case, as they are compared with the lowered name. The
    // reported name keeps its original case, and the memory size stays empty because the adapter
    // list does not carry it.
    auto find = [&](std::initializer_list<std::string_view> words, const char* vendor) -> std::optional<GpuInfo> {
        for (const auto& a : adapters) {
            std::string name(trim(a.name));
            std::string low = lower(name);
            for (auto w : words)
                if (low.find(w) != std::string::npos) return GpuInfo{vendor, name, std::nullopt, true};
        }
        return std::nullopt;
    };
    // AMD is searched through the whole list first, so an AMD card wins over an Intel one even
    // when the Intel adapter has the lower card number.
    if (auto amd = find({"amd", "radeon"}, "AMD")) return amd;
    return find({"intel"}, "Intel");
}

// DirectML needs both a GPU and a usable library; in every other case the CPU is the accelerator.
// That is why available is true either way.
AiAcceleratorInfo choose_accelerator(const std::optional<GpuInfo>& gpu, bool directml_usable,
                                     uint64_t logical_cores) {
    AiAcceleratorInfo acc;
    acc.available = true;
    if (gpu && directml_usable) {
        acc.provider_type = ExecutionProvider::DirectML;
        acc.provider_name = "DirectML Execution Provider";
        acc.device_name = fmt::format("{} ({})", gpu->name, gpu->vendor);
    } else {
        acc.provider_type = ExecutionProvider::CPU;
        acc.provider_name = "CPU Execution Provider";
        acc.device_name = fmt::format("CPU ({} threads)", logical_cores);
    }
    return acc;
}

bool directml_library_available() {
    // DirectML is a Windows runtime; no build of it exists for this platform, so the
    // library is never found and sessions run on the CPU provider.
    TWK_LOG(Debug, kTarget, "AI: DirectML.dll not found - DirectML EP unavailable");
    return false;
}

}  // namespace hw

HardwareInfo probe_hardware() {
    HardwareInfo info;

    // Processor.
    uint64_t logical = logical_processor_count();
    // The physical core count has three sources in turn: cpuinfo, the sysfs topology, and finally
    // the logical count. As the last is at least 1, the stored count is never 0.
    auto cpuinfo_text = read_text_file("/proc/cpuinfo");
    hw::CpuInfoText cpu = cpuinfo_text ? hw::parse_cpuinfo(*cpuinfo_text) : hw::CpuInfoText{};
    uint64_t physical = cpu.physical_cores;
    if (physical == 0) physical = physical_cores_from_sysfs();
    if (physical == 0) physical = logical;
    info.cpu.physical_cores = physical;
    info.cpu.logical_cores = logical;
    info.cpu.name = cpu.model_name.value_or("Unknown CPU");
    info.cpu.frequency_mhz = std::nullopt;

    // GPU: NVIDIA through its tool, then AMD and Intel adapters of the kernel's DRM list.
    ProcessOptions opts;
    opts.timeout = kToolTimeout;
    auto smi = run_process("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader"}, opts);
    // A tool that could not be run, failed, or printed something unusable leaves info.gpu empty,
    // and that starts the search below.
    if (smi && smi->success()) info.gpu = hw::parse_nvidia_gpu(utf8_lossy(smi->stdout_bytes));
    if (!info.gpu) {
        // Without either database file the text stays empty, the lookups find nothing, and
        // adapters are named from their ids.
        std::string pci_ids;
        if (auto t = read_text_file("/usr/share/misc/pci.ids")) pci_ids = std::move(*t);
        else if (auto t2 = read_text_file("/usr/share/hwdata/pci.ids")) pci_ids = std::move(*t2);
        info.gpu = hw::pick_amd_or_intel(hw::scan_display_adapters("/sys/class/drm", pci_ids));
    }

    // Memory.
    auto meminfo_text = read_text_file("/proc/meminfo");
    auto mem = meminfo_text ? hw::parse_meminfo(*meminfo_text) : std::nullopt;
    // Assumed figures for when meminfo cannot be read or parsed: 16384 MB in total, 8192 MB
    // available.
    info.memory = mem.value_or(MemoryInfo{16384, 8192});

    // The library check comes last, so its debug message is logged only when a GPU that supports
    // DirectML was found.
    bool directml = info.gpu && info.gpu->supports_directml && hw::directml_library_available();
    info.ai_accelerator = hw::choose_accelerator(info.gpu, directml, logical_processor_count());
    return info;
}

HardwareConfig recommended_hardware_config(const HardwareInfo& info) {
    HardwareConfig c;
    c.auto_detect_gpu = true;
    c.use_gpu = info.ai_accelerator.provider_type != ExecutionProvider::CPU;
    c.execution_provider = info.ai_accelerator.provider_type;
    // One thread per physical core, up to 16: 8 cores give 8 threads, 24 cores give 16.
    c.max_threads = std::min<uint64_t>(info.cpu.physical_cores, 16);
    // Multiplying before dividing keeps the precision: 16384 MB gives 13107, whereas dividing
    // first would give 13040.
    c.max_memory_mb = info.memory.total_mb * 80 / 100;
    return c;
}

// Gives four lines with no newline after the last. The core count shown is the physical one; the
// logical count appears only through the accelerator's device name when the CPU provider was
// chosen.
std::string hardware_summary_lines(const HardwareInfo& info) {
    std::string gpu_line;
    if (!info.gpu) {
        gpu_line = "GPU: None detected";
    } else {
        std::string mem = info.gpu->vram_mb ? fmt::format("{} MB VRAM", *info.gpu->vram_mb) : "VRAM unknown";
        gpu_line = fmt::format("GPU: {} {} ({})", info.gpu->vendor, info.gpu->name, mem);
    }
    return fmt::format("CPU: {} ({} cores)\nMemory: {} MB total, {} MB available\n{}\nAI Accelerator: {} - {}",
                       info.cpu.name, info.cpu.physical_cores, info.memory.total_mb,
                       info.memory.available_mb, gpu_line, info.ai_accelerator.provider_name,
                       info.ai_accelerator.device_name);
}

// The strings are the record's field names and are separate from the C++ member names, so renaming
// a member need not change them. frequency_mhz is optional because probe_hardware leaves it empty.
void tarnwick_describe(rec::Fields<CpuInfo>& f) {
    f.name("CpuInfo")
        .required("name", &CpuInfo::name)
        .required("physical_cores", &CpuInfo::physical_cores)
        .required("logical_cores", &CpuInfo::logical_cores)
        .optional("frequency_mhz", &CpuInfo::frequency_mhz);
}

void tarnwick_describe(rec::Fields<GpuInfo>& f) {
    // vram_mb is optional because adapters found through the DRM list have no known memory size.
    f.name("GpuInfo")
        .required("vendor", &GpuInfo::vendor)
        .required("name", &GpuInfo::name)
        .optional("vram_mb", &GpuInfo::vram_mb)
        .required("supports_directml", &GpuInfo::supports_directml);
}

void tarnwick_describe(rec::Fields<MemoryInfo>& f) {
    f.name("MemoryInfo").required("total_mb", &MemoryInfo::total_mb).required("available_mb", &MemoryInfo::available_mb);
}

void tarnwick_describe(rec::Fields<AiAcceleratorInfo>& f) {
    using A = AiAcceleratorInfo;
    f.name("AiAcceleratorInfo")
        .required("available", &A::available)
        .required("provider_type", &A::provider_type)
        .required("provider_name", &A::provider_name)
        .required("device_name", &A::device_name);
}

void tarnwick_describe(rec::Fields<HardwareInfo>& f) {
    // A machine with no recognised GPU is a valid record, so gpu is the one optional part.
    f.name("HardwareInfo")
        .required("cpu", &HardwareInfo::cpu)
        .optional("gpu", &HardwareInfo::gpu)
        .required("memory", &HardwareInfo::memory)
        .required("ai_accelerator", &HardwareInfo::ai_accelerator);
}

// The thread limit is a machine-word size: its messages name "usize".
void tarnwick_describe(rec::Fields<HardwareConfig>& f) {
    // The kind call directly follows max_threads, the field it is meant for, and has to move with
    // it if the fields are reordered.
    f.name("HardwareConfig")
        .required("auto_detect_gpu", &HardwareConfig::auto_detect_gpu)
        .required("use_gpu", &HardwareConfig::use_gpu)
        .required("execution_provider", &HardwareConfig::execution_provider)
        .optional("max_threads", &HardwareConfig::max_threads)
        .kind("usize")
        .optional("max_memory_mb", &HardwareConfig::max_memory_mb);
}

}  // namespace tarnwick
