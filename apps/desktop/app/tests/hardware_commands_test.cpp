/*
 * Runs the hardware commands against an invented machine, first as plain functions and then by
 * name through a test backend. A probe hands out the machine and counts how often it is asked, so
 * the tests can tell a fresh look from a cached answer. The state under test is a cache, which
 * detection fills and the summary and recommendation read, and a separate cell for the
 * configuration. Until detection has run, those two readers probe on each call; afterwards they
 * keep to the stored report. Both cells are also tried after a holder has thrown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "backend_fixture.hpp"
#include "commands/hardware_commands.hpp"
#include "tarnwick/record/record.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;

namespace {

HardwareInfo machine(std::optional<GpuInfo> gpu, ExecutionProvider provider = ExecutionProvider::CPU) {
    HardwareInfo info;
    info.cpu = {"Test CPU 9000", 24, 48, std::nullopt};
    info.gpu = std::move(gpu);
    info.memory = {32768, 20000};
    info.ai_accelerator.provider_type = provider;
    // Any provider other than CPU gets the DirectML name, so a CUDA machine built here would carry
    // it too.
    info.ai_accelerator.provider_name = provider == ExecutionProvider::CPU ? "CPU Execution Provider"
                                                                          : "DirectML Execution Provider";
    info.ai_accelerator.device_name = "CPU (48 threads)";
    return info;
}

// A probe that reports a given machine and counts its calls.
struct Probe {
    HardwareInfo info;
    int calls = 0;
    HardwareProbe fn() {
        // The function holds a pointer to this Probe and copies info when called. The Probe must
        // outlive it, and a later edit of info shows up in the next probe.
        return [this] {
            ++calls;
            return info;
        };
    }
};

// Throws while the guard is alive, so the guard is destroyed during unwinding, which is what marks
// the cell as poisoned. The assertion at the end returns from this helper alone; the calling test
// would carry on.
void poison(auto& cell) {
    try {
        auto guard = cell.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cell.is_poisoned());
}

const char* kLockError = "Lock error: poisoned lock: another task failed inside";

}  // namespace

TEST(HardwareCommands, InfoResponseJson) {
    // The JSON is compared as text, so key order counts and absent values must appear as null. The
    // raw strings need the j delimiter because "CPU (48 threads)" ends in a parenthesis and a
    // quote, which would close a plain raw string early.
    const struct {
        const char* name;
        std::optional<GpuInfo> gpu;
        const char* json;
    } cases[] = {
        {"no GPU", std::nullopt,
         R"j({"cpu_name":"Test CPU 9000","cpu_cores":24,"memory_mb":32768,"gpu_available":false,"gpu_name":null,)j"
         R"j("gpu_vram_mb":null,"ai_provider":"CPU Execution Provider","ai_device":"CPU (48 threads)"})j"},
        {"GPU of unknown memory", GpuInfo{"Intel", "Arc A770", std::nullopt, true},
         R"j({"cpu_name":"Test CPU 9000","cpu_cores":24,"memory_mb":32768,"gpu_available":true,)j"
         R"j("gpu_name":"Intel Arc A770","gpu_vram_mb":null,"ai_provider":"CPU Execution Provider",)j"
         R"j("ai_device":"CPU (48 threads)"})j"},
        {"GPU with memory", GpuInfo{"NVIDIA", "RTX 4090", 24564, true},
         R"j({"cpu_name":"Test CPU 9000","cpu_cores":24,"memory_mb":32768,"gpu_available":true,)j"
         R"j("gpu_name":"NVIDIA RTX 4090","gpu_vram_mb":24564,"ai_provider":"CPU Execution Provider",)j"
         R"j("ai_device":"CPU (48 threads)"})j"},
    };
    for (const auto& c : cases) {
        Probe probe{machine(c.gpu)};
        auto json = rec::write_json(get_hardware_info(probe.fn()));
        ASSERT_TRUE(json.ok()) << c.name;
        EXPECT_EQ(*json, c.json) << c.name;
        EXPECT_EQ(probe.calls, 1) << c.name;
    }
}

TEST(HardwareCommands, ExecutionProviders) {
    // The last GpuInfo field decides the outcome: with false the same Radeon adds nothing, with
    // true DirectML follows CPU. The vectors are compared in order, so CPU must stay first.
    const struct {
        std::optional<GpuInfo> gpu;
        std::vector<std::string> providers;
    } cases[] = {
        {std::nullopt, {"CPU"}},
        {GpuInfo{"AMD", "Radeon", std::nullopt, false}, {"CPU"}},
        {GpuInfo{"AMD", "Radeon", std::nullopt, true}, {"CPU", "DirectML"}},
    };
    for (const auto& c : cases) {
        Probe probe{machine(c.gpu)};
        EXPECT_EQ(get_execution_providers(probe.fn()), c.providers);
    }
}

TEST(HardwareCommands, SummaryAndRecommendationProbeUntilDetectionThenUseTheCache) {
    HardwareCache cache;
    Probe probe{machine(std::nullopt)};

    auto summary = get_hardware_summary(cache, probe.fn());
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(*summary, hardware_summary_lines(probe.info));
    ASSERT_TRUE(get_recommended_config(cache, probe.fn()).ok());
    EXPECT_EQ(probe.calls, 2);  // no detection yet: each call probes, nothing is stored
    EXPECT_FALSE(**cache.lock());

    (void)get_hardware_info(probe.fn());  // never touches the cache
    // The info command was the third probe, and its report must not have been stored either.
    EXPECT_FALSE(**cache.lock());

    const HardwareInfo detected = detect_hardware(cache, probe.fn());
    EXPECT_EQ(detected, probe.info);
    // Two probes by the readers, one by the info command and one by this detection make four.
    EXPECT_EQ(probe.calls, 4);

    // The machine changes; the answers stay those of the detection.
    probe.info.memory.total_mb = 1024;
    summary = get_hardware_summary(cache, probe.fn());
    auto recommended = get_recommended_config(cache, probe.fn());
    EXPECT_EQ(probe.calls, 4);
    // Compared with the detected copy, because probe.info now says 1024 MB and would give other
    // lines.
    EXPECT_EQ(*summary, hardware_summary_lines(detected));
    ASSERT_TRUE(recommended.ok());
    EXPECT_EQ(recommended->max_threads, 16u);
    // Matches 80 percent of the memory rounded down: 32768 * 0.8 = 26214.4 gives 26214. The 16
    // threads lie below both the 24 and the 48 of the test CPU.
    EXPECT_EQ(recommended->max_memory_mb, 26214u);

    // A new detection replaces the stored report.
    detect_hardware(cache, probe.fn());
    // The 1024 MB set above now count: 1024 * 0.8 = 819.2 gives 819.
    EXPECT_EQ(get_recommended_config(cache, probe.fn())->max_memory_mb, 819u);
}

TEST(HardwareCommands, ConfigurationIsReplacedWholeAndCheckedForZeroThreads) {
    HardwareConfigCell config;
    const HardwareConfig initial = *get_hardware_config(config);

    const Status zero = update_hardware_config(config, HardwareConfig{true, true, ExecutionProvider::CPU, 0, 100});
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().message(), "max_threads must be > 0 or None for auto-detect");
    // A refused update must leave the old configuration whole, including the fields that were
    // valid in the new one.
    EXPECT_EQ(*get_hardware_config(config), initial);

    // Covers both sides of the zero check: no thread count at all and the smallest accepted count,
    // 1. The second entry has no memory limit, so a merge that kept the 0 of the first would be
    // noticed.
    for (const HardwareConfig& next :
         {HardwareConfig{false, false, ExecutionProvider::DirectML, std::nullopt, 0},
          HardwareConfig{true, true, ExecutionProvider::CUDA, 1, std::nullopt}}) {
        ASSERT_TRUE(update_hardware_config(config, next).ok());
        EXPECT_EQ(*get_hardware_config(config), next);
    }
}

TEST(HardwareCommands, PoisonedLocks) {
    Probe probe{machine(std::nullopt)};
    HardwareCache cache;
    poison(cache);
    // Detection still answers, without storing.
    EXPECT_EQ(detect_hardware(cache, probe.fn()), probe.info);
    // A plain lock() fails on a poisoned cell, so the look inside has to ignore the poison.
    EXPECT_FALSE(*cache.lock_ignoring_poison());
    // The readers report the lock error rather than fall back to probing, unlike detection.
    const auto summary = get_hardware_summary(cache, probe.fn());
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().message(), kLockError);
    const auto recommended = get_recommended_config(cache, probe.fn());
    ASSERT_FALSE(recommended.ok());
    EXPECT_EQ(recommended.error().message(), kLockError);

    HardwareConfigCell config;
    poison(config);
    const auto got = get_hardware_config(config);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), kLockError);
    const Status updated = update_hardware_config(config, HardwareConfig{});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().message(), kLockError);
}

TEST(HardwareCommandsChannel, EveryCommandThroughTheShell) {
    Probe probe{machine(std::nullopt)};
    twk_test::BackendSetup setup;
    // The table refers to the probe, which is declared before the backend and therefore outlives
    // it.
    setup.table = [&](CommandTable& t) { register_hardware_commands(t, probe.fn()); };
    twk_test::TestBackend b(std::move(setup));

    auto summary = b.call("get_hardware_summary");
    ASSERT_TRUE(summary.ok) << summary.text;
    EXPECT_EQ(summary.text, nlohmann::json(hardware_summary_lines(probe.info)).dump());

    auto detected = b.call("detect_hardware");
    ASSERT_TRUE(detected.ok) << detected.text;
    EXPECT_EQ(detected.text, *rec::write_json(probe.info));
    EXPECT_TRUE(nlohmann::json::parse(detected.text)["gpu"].is_null());
    // The count is taken after detection, so the check below does not depend on how many probes
    // came before.
    const int probes = probe.calls;
    auto recommended = b.call("get_recommended_config");
    EXPECT_EQ(recommended.text,
              R"j({"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"CPU","max_threads":16,"max_memory_mb":26214})j");
    EXPECT_EQ(probe.calls, probes);  // answered from the detection

    EXPECT_EQ(b.call("get_execution_providers").text, R"(["CPU"])");
    EXPECT_THAT(b.call("get_hardware_info").text, ::testing::HasSubstr(R"("gpu_available":false,"gpu_name":null)"));

    // Keys stand in the order in which the command writes them, since the answer is compared as
    // text. A memory limit of 0 is accepted, unlike 0 threads.
    const std::string changed =
        R"j({"auto_detect_gpu":false,"use_gpu":false,"execution_provider":"DirectML","max_threads":4,"max_memory_mb":0})j";
    auto update = b.call("update_hardware_config", R"({"newConfig":)" + changed + "}");
    EXPECT_TRUE(update.ok) << update.text;
    // A command without a result answers with JSON null.
    EXPECT_EQ(update.text, "null");
    EXPECT_EQ(b.call("get_hardware_config").text, changed);

    // max_memory_mb is left out, yet the call gets as far as the thread check, so that key is
    // optional. The failure text arrives bare, without JSON quotes.
    auto zero = b.call("update_hardware_config",
                       R"j({"newConfig":{"auto_detect_gpu":true,"use_gpu":true,"execution_provider":"CPU","max_threads":0}})j");
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.text, "max_threads must be > 0 or None for auto-detect");
    EXPECT_EQ(b.call("get_hardware_config").text, changed);

    auto missing = b.call("update_hardware_config", "{}");
    EXPECT_EQ(missing.text, "invalid args `newConfig` for command `update_hardware_config`: command "
                            "update_hardware_config missing required key newConfig");
    auto wrong = b.call("update_hardware_config", R"({"newConfig":"fast"})");
    EXPECT_FALSE(wrong.ok);
    // Only the start is fixed here; the rest of the message describes the type mismatch.
    EXPECT_THAT(wrong.text, ::testing::StartsWith("invalid args `newConfig` for command `update_hardware_config`: "));
}
