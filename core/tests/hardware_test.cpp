#include <gtest/gtest.h>

#include <fstream>

#include "tarnwick/hardware/hardware.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/record.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(Hardware, ParseCpuinfo) {
    // Two sockets, two cores each, hyper-threaded: 8 logical, 4 physical.
    std::string text;
    // The processor number runs on across sockets while core ids restart in each. Only the pair of
    // physical id and core id tells cores apart: core ids alone would give 2, processor entries 8.
    int n = 0;
    for (int socket = 0; socket < 2; ++socket)
        for (int core = 0; core < 2; ++core)
            for (int ht = 0; ht < 2; ++ht)
                text += fmt::format(
                    "processor\t: {}\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \nphysical id\t: {}\n"
                    "core id\t\t: {}\n\n",
                    n++, socket, core);
    auto c = hw::parse_cpuinfo(text);
    // The listing has two spaces after the model name, which must be trimmed.
    EXPECT_EQ(c.model_name, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(c.physical_cores, 4u);

    // An ARM-style listing without ids or model name.
    auto arm = hw::parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n");
    EXPECT_FALSE(arm.model_name.has_value());
    // Without ids the count is 0, not the 2 processors listed, so a caller can tell that the
    // number of cores is unknown.
    EXPECT_EQ(arm.physical_cores, 0u);
}

// Sizes go from kB to MB by dividing by 1024 and dropping the remainder: 32858092 becomes 32087
// and 2047 becomes 1. MemAvailable wins over MemFree when both are present, and without MemTotal
// there is no result at all.
TEST(Hardware, ParseMeminfo) {
    struct Case {
        const char* text;
        std::optional<MemoryInfo> want;
    } cases[] = {
        {"MemTotal:       32858092 kB\nMemFree:         1000000 kB\nMemAvailable:   20480000 kB\n",
         MemoryInfo{32087, 20000}},
        {"MemTotal:       2047 kB\nMemFree:         2048 kB\n", MemoryInfo{1, 2}},  // no MemAvailable
        {"MemFree:  100 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hw::parse_meminfo(c.text), c.want) << c.text;
}

// The line splits at the comma into name and memory, both trimmed, and a leading plus sign or a
// carriage return does no harm. Memory that cannot be read leaves the GPU in place with an unknown
// size, while text without a comma means no GPU.
TEST(Hardware, ParseNvidiaSmiOutput) {
    struct Case {
        const char* out;
        std::optional<GpuInfo> want;
    } cases[] = {
        {"NVIDIA GeForce RTX 3080, 10240 MiB\n", GpuInfo{"NVIDIA", "NVIDIA GeForce RTX 3080", 10240, true}},
        {"  Tesla T4 ,  +15360 MiB \r\n", GpuInfo{"NVIDIA", "Tesla T4", 15360, true}},
        {"Quadro, [N/A]\n", GpuInfo{"NVIDIA", "Quadro", std::nullopt, true}},
        // Two cards: the second part runs into the next line, so the memory is unknown.
        {"GPU A, 8192 MiB\nGPU B, 4096 MiB\n", GpuInfo{"NVIDIA", "GPU A", std::nullopt, true}},
        {"No devices were found\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hw::parse_nvidia_gpu(c.out), c.want) << c.out;
}

namespace {
// Lays out one entry as sysfs does, with the ids in small files under device. Each stream is a
// temporary that closes at the end of its statement, so the files are complete before a scan reads
// them. Without a product, no product_name file exists and the name has to come from the id table.
void make_card(const fs::path& root, const std::string& card, const char* vendor, const char* device,
               const char* product = nullptr) {
    fs::create_directories(root / card / "device");
    std::ofstream(root / card / "device" / "vendor") << vendor << "\n";
    std::ofstream(root / card / "device" / "device") << device << "\n";
    if (product) std::ofstream(root / card / "device" / "product_name") << product << "\n";
}
// Indentation carries the structure: vendors start in the first column, their devices follow after
// one tab, and subsystems after two. The subsystem line starts with 1002 as well, so a parser that
// ignored the tabs could take it for a vendor or a device.
const char* kPciIds =
    "# comment\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "1234  Technical Corp.\n"
    "\t1111  QEMU Virtual Video Controller\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n";
}  // namespace

TEST(Hardware, LookupPciDeviceName) {
    EXPECT_EQ(hw::lookup_pci_device_name(kPciIds, 0x1002, 0x73bf), "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(hw::lookup_pci_device_name(kPciIds, 0x8086, 0x46a6), "Alder Lake-P GT2 [Iris Xe Graphics]");
    // Device 1111 exists only under vendor 1234, so the search has to end where the next vendor
    // begins.
    EXPECT_EQ(hw::lookup_pci_device_name(kPciIds, 0x1002, 0x1111), std::nullopt);  // other vendor's device
    EXPECT_EQ(hw::lookup_pci_device_name("", 0x1002, 0x73bf), std::nullopt);
}

// Follows the scan from directory names to display names. Only card followed by digits counts as
// an adapter, and the name comes from the product file, then the id table, then the bare ids.
TEST(Hardware, ScanDisplayAdaptersFromSysfs) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok());
    const fs::path& root = dir->path();
    // Cards are created out of order, and the result must be sorted by number: 1, 2, 3, 10.
    // Sorting by text would put card10 before card2.
    make_card(root, "card10", "0x8086", "0x46a6");
    make_card(root, "card2", "0x1234", "0x1111");
    make_card(root, "card1", "0x1002", "0x73bf", "AMD Radeon RX 6800");
    make_card(root, "card1-HDMI-A-1", "0x1002", "0x73bf");  // a connector, not a card
    make_card(root, "renderD128", "0x1002", "0x73bf");
    make_card(root, "card3", "0x8086", "0xffff");           // unknown device id

    auto adapters = hw::scan_display_adapters(root, kPciIds);
    ASSERT_EQ(adapters.size(), 4u);
    // The product file wins over the table, which would have given the Navi 21 entry.
    EXPECT_EQ(adapters[0].name, "AMD Radeon RX 6800");
    // A vendor other than the well-known ones is named as the table spells it, while 8086 below
    // becomes plain Intel rather than Intel Corporation.
    EXPECT_EQ(adapters[1].name, "Technical Corp. QEMU Virtual Video Controller");
    // The vendor is known but the device is not in the table, so both ids appear in hexadecimal to
    // keep the adapter identifiable.
    EXPECT_EQ(adapters[2].name, "Intel Graphics [8086:ffff]");
    EXPECT_EQ(adapters[3].name, "Intel Alder Lake-P GT2 [Iris Xe Graphics]");
    EXPECT_EQ(adapters[3].vendor_id, 0x8086u);

    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(hw::scan_display_adapters(root / "missing", kPciIds).empty());
}

TEST(Hardware, PickAmdBeforeIntel) {
    using A = hw::DisplayAdapter;
    // AMD is preferred wherever it stands in the list, and names are trimmed. With both ids 0 the
    // name alone decides, and one that mentions both makers counts as AMD. Adapters of other
    // vendors are passed over, so a list with nothing else gives no GPU.
    struct Case {
        std::vector<A> adapters;
        std::optional<GpuInfo> want;
    } cases[] = {
        {{A{0x8086, 1, "Intel UHD 630"}, A{0x1002, 2, "  Radeon Pro 560 "}},
         GpuInfo{"AMD", "Radeon Pro 560", std::nullopt, true}},
        {{A{0, 0, "AMD and Intel hybrid"}}, GpuInfo{"AMD", "AMD and Intel hybrid", std::nullopt, true}},
        {{A{0x1234, 1, "Technical Corp. QEMU"}, A{0x8086, 2, "Intel Iris"}},
         GpuInfo{"Intel", "Intel Iris", std::nullopt, true}},
        {{A{0x1234, 1, "Technical Corp. QEMU"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hw::pick_amd_or_intel(c.adapters), c.want);
}

TEST(Hardware, AcceleratorRecommendationAndSummary) {
    HardwareInfo info;
    info.cpu = {"Ryzen 9", 24, 48, std::nullopt};
    info.memory = {32000, 12000};
    info.gpu = GpuInfo{"NVIDIA", "RTX 4090", std::nullopt, true};

    // The flag says whether the DirectML library is there; the last argument is the number of
    // logical threads, which shows only in the CPU's device name.
    info.ai_accelerator = hw::choose_accelerator(info.gpu, true, 48);
    EXPECT_EQ(info.ai_accelerator.provider_type, ExecutionProvider::DirectML);
    EXPECT_EQ(info.ai_accelerator.device_name, "RTX 4090 (NVIDIA)");
    auto cfg = recommended_hardware_config(info);
    // The thread limit is the number of physical cores, at most 16, so 24 cores give 16. The
    // memory limit is 80 percent of the total: 32000 gives 25600.
    EXPECT_EQ(cfg, (HardwareConfig{true, true, ExecutionProvider::DirectML, 16, 25600}));
    EXPECT_EQ(hardware_summary_lines(info),
              "CPU: Ryzen 9 (24 cores)\nMemory: 32000 MB total, 12000 MB available\n"
              "GPU: NVIDIA RTX 4090 (VRAM unknown)\n"
              "AI Accelerator: DirectML Execution Provider - RTX 4090 (NVIDIA)");

    // A GPU without the DirectML library: the GPU stays, the accelerator is the CPU.
    info.cpu.physical_cores = 4;
    // Chosen so that 80 percent is not a whole number: 12799.2 is cut to 12799 below.
    info.memory.total_mb = 15999;
    info.gpu->vram_mb = 8192;
    info.ai_accelerator = hw::choose_accelerator(info.gpu, false, 48);
    EXPECT_EQ(info.ai_accelerator.provider_name, "CPU Execution Provider");
    EXPECT_EQ(info.ai_accelerator.device_name, "CPU (48 threads)");
    EXPECT_EQ(recommended_hardware_config(info), (HardwareConfig{true, false, ExecutionProvider::CPU, 4, 12799}));
    EXPECT_NE(hardware_summary_lines(info).find("GPU: NVIDIA RTX 4090 (8192 MB VRAM)\n"), std::string::npos);

    // Only the GPU is removed and the accelerator stays as it was, because the summary takes its
    // GPU line from this field.
    info.gpu.reset();
    EXPECT_NE(hardware_summary_lines(info).find("\nGPU: None detected\n"), std::string::npos);
}

TEST(Hardware, TextAndJsonForms) {
    HardwareConfig cfg{true, false, ExecutionProvider::CPU, 8, std::nullopt};
    // The debug form marks optional values with Some and None, while JSON writes the bare value or
    // null.
    EXPECT_EQ(rec::debug_string(cfg),
              "HardwareConfig { auto_detect_gpu: true, use_gpu: false, execution_provider: CPU, "
              "max_threads: Some(8), max_memory_mb: None }");
    EXPECT_EQ(*rec::write_json(cfg),
              R"({"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"CPU","max_threads":8,"max_memory_mb":null})");

    HardwareInfo info;
    info.cpu = {"X", 2, 4, std::nullopt};
    info.memory = {100, 50};
    info.ai_accelerator = hw::choose_accelerator(std::nullopt, false, 4);
    // Absent values are written as null rather than left out. The raw strings use the delimiter j
    // because the text holds a closing parenthesis followed by a quote, which would end a plain
    // raw string early.
    EXPECT_EQ(*rec::write_json(info),
              R"j({"cpu":{"name":"X","physical_cores":2,"logical_cores":4,"frequency_mhz":null},"gpu":null,)j"
              R"j("memory":{"total_mb":100,"available_mb":50},"ai_accelerator":{"available":true,)j"
              R"j("provider_type":"CPU","provider_name":"CPU Execution Provider","device_name":"CPU (4 threads)"}})j");

    // Each name must survive the way through parsing and back, and the formatter must print the
    // same spelling. Parsing is case-sensitive, as the two lower-case names after the loop show.
    for (const std::string& name : enum_names<ExecutionProvider>()) {
        auto p = parse_enum<ExecutionProvider>(name);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(enum_name(*p), name);
        EXPECT_EQ(fmt::format("{}", *p), name);
    }
    EXPECT_FALSE(parse_enum<ExecutionProvider>("directml").has_value());
    EXPECT_FALSE(parse_enum<ExecutionProvider>("cpu").has_value());
}

// The real values differ between machines, so only relations that hold on any of them are checked,
// such as physical cores not exceeding logical ones.
TEST(Hardware, ProbeOnThisMachineIsConsistent) {
    std::vector<std::string> debug;
    log::set_sink(log::Channel::Record, log::Level::Debug,
                  [&](log::Level, std::string_view, const std::string& m) { debug.push_back(m); });
    HardwareInfo info = probe_hardware();
    // Cleared before the first assertion, since a failing ASSERT returns at once and would leave
    // the sink with a reference to a dead vector.
    log::clear_sink(log::Channel::Record);
    EXPECT_FALSE(info.cpu.name.empty());
    EXPECT_GE(info.cpu.logical_cores, 1u);
    EXPECT_GE(info.cpu.physical_cores, 1u);
    EXPECT_LE(info.cpu.physical_cores, info.cpu.logical_cores);
    EXPECT_GT(info.memory.total_mb, 0u);
    EXPECT_LE(info.memory.available_mb, info.memory.total_mb);
    // No DirectML on this platform: the CPU provider, whatever GPU was seen.
    EXPECT_EQ(info.ai_accelerator.provider_type, ExecutionProvider::CPU);
    EXPECT_EQ(info.ai_accelerator.device_name, fmt::format("CPU ({} threads)", info.cpu.logical_cores));
    // The missing library is reported only when there is a GPU that could have used it, and then
    // exactly once.
    if (info.gpu) {
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0], "AI: DirectML.dll not found - DirectML EP unavailable");
    } else {
        EXPECT_TRUE(debug.empty());
    }
}

TEST(Hardware, ProbeReadsNvidiaToolAndFallsBackToCpuProvider) {
    auto dir = TempDir::create("twk-hw-");
    ASSERT_TRUE(dir.ok());
    fs::path tool = dir->path() / "nvidia-smi";
    // The script answers only when its first two arguments match exactly and otherwise exits with
    // 4, so the test also fixes the command line that the probe uses. The stream closes at the end
    // of the statement, before anything runs the file.
    std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader ] "
                           "&& { echo 'NVIDIA GeForce RTX 3080, 10240 MiB'; exit 0; }; exit 4\n";
    // Files are created without the execute bit, and without it the probe could not start the
    // script.
    fs::permissions(tool, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string saved = old ? old : "";
    ::setenv("PATH", (dir->path().string() + ":/usr/bin:/bin").c_str(), 1);

    std::vector<std::string> debug;
    log::set_sink(log::Channel::Record, log::Level::Debug,
                  [&](log::Level, std::string_view target, const std::string& m) {
                      // The target is kept with the text, so the comparison below also covers the
                      // module name under which the message is logged.
                      debug.push_back(std::string(target) + "|" + m);
                  });
    HardwareInfo info = probe_hardware();
    log::clear_sink(log::Channel::Record);
    ::setenv("PATH", saved.c_str(), 1);

    // By now the sink and PATH are back as they were, so a failure that ends the test here does
    // not affect later ones.
    ASSERT_TRUE(info.gpu.has_value());
    EXPECT_EQ(*info.gpu, (GpuInfo{"NVIDIA", "NVIDIA GeForce RTX 3080", 10240, true}));
    EXPECT_EQ(info.ai_accelerator.provider_type, ExecutionProvider::CPU);
    EXPECT_EQ(debug, std::vector<std::string>{
                         "tarnwick_core::hardware|AI: DirectML.dll not found - DirectML EP unavailable"});
    // The GPU was found, yet the recommendation leaves it unused because the accelerator fell back
    // to the CPU.
    auto cfg = recommended_hardware_config(info);
    EXPECT_FALSE(cfg.use_gpu);
    EXPECT_EQ(cfg.execution_provider, ExecutionProvider::CPU);
}

TEST(Hardware, ReadHardwareConfig) {
    using C = HardwareConfig;
    using E = ExecutionProvider;
    // Covers both accepted shapes: an object, with fields in any order and unknown ones ignored,
    // and an array that gives all five values by position. The two limits may be missing from an
    // object but not from an array, where three elements are an error.
    struct Case {
        const char* text;
        std::optional<C> want;
        const char* error;  // start of the message when the read fails
    } cases[] = {
        {R"({"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"CUDA","max_threads":8,"max_memory_mb":null})",
         C{true, false, E::CUDA, 8, std::nullopt}, nullptr},
        {R"({"execution_provider":"DirectML","use_gpu":true,"auto_detect_gpu":false,"extra":[1]})",
         C{false, true, E::DirectML, std::nullopt, std::nullopt}, nullptr},
        {R"([true,true,"CPU",null,4096])", C{true, true, E::CPU, std::nullopt, 4096}, nullptr},
        {R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"directml"})", std::nullopt,
         "unknown variant `directml`, expected one of `DirectML`, `CoreML`, `CUDA`, `CPU`"},
        {R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"cpu"})", std::nullopt,
         "unknown variant `cpu`, expected one of `DirectML`, `CoreML`, `CUDA`, `CPU`"},
        {R"({"auto_detect_gpu":true,"use_gpu":true})", std::nullopt, "missing field `execution_provider`"},
        {R"({"auto_detect_gpu":1,"use_gpu":true,"execution_provider":"CPU"})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"CPU","max_threads":-1})", std::nullopt,
         "invalid value: integer `-1`, expected usize"},
        {R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"CPU","max_threads":1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"CPU","max_memory_mb":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"([true,true,"CPU"])", std::nullopt, "invalid length 3, expected struct HardwareConfig with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = rec::read_json<HardwareConfig>(c.text);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and lets the message go on after it.
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
        }
    }
    // Written back with both limits as null, matching the compact form.
    HardwareConfig cfg{true, true, ExecutionProvider::CPU, std::nullopt, std::nullopt};
    auto written = rec::write_json(cfg);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written,
              R"({"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"CPU","max_threads":null,"max_memory_mb":null})");
}
