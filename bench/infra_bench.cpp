// Costs of the shared building blocks: starting a child process, the hardware probe, one
// session-log line and the two kinds of atomic file replacement.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tarnwick/hardware/hardware.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/logging/session_log.hpp"

using namespace tarnwick;

// The child does nothing but exit, so the time is that of starting a process and collecting its
// result.
static void BM_RunProcessTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto r = run_process("true", {});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMillisecond);

// What a measured inference pays on a machine without the GPU tool.
static void BM_GpuUsageWithoutTool(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(query_gpu_usage());
}
BENCHMARK(BM_GpuUsageWithoutTool)->Unit(benchmark::kMicrosecond);

static void BM_ProbeHardware(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(probe_hardware());
}
BENCHMARK(BM_ProbeHardware)->Unit(benchmark::kMillisecond);

// The folder and the log are set up once outside the timed loop; each pass then adds one line to
// the same log.
static void BM_AppendSessionLog(benchmark::State& state) {
    auto dir = TempDir::create("twk-bench-");
    if (!dir) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Must come before the loop, because the append call names no file and relies on the log
    // published here.
    publish_session_log(dir->path() / "session.log");
    for (auto _ : state) append_session_log("AI: Upscale tile 3/16 (256x256)");
}
BENCHMARK(BM_AppendSessionLog)->Unit(benchmark::kMicrosecond);

static void BM_AtomicWrite(benchmark::State& state) {
    // Placed under the current folder, so the figures belong to the disk the benchmark is started
    // from and not to the system's temporary folder, which may be held in memory.
    auto dir = TempDir::create("twk-bench-", std::filesystem::current_path());
    if (!dir) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Argument 1 selects the durable write and 0 the merely atomic one; the label below follows
    // the same rule.
    const auto durability = state.range(0) ? Durability::Durable : Durability::AtomicOnly;
    std::string data(100000, 'x');
    for (auto _ : state) {
        // The name stays the same, so each pass after the first replaces an existing file.
        auto s = atomic_write(dir->path() / "out.bin", data, ".tmp", durability);
        if (!s) state.SkipWithError("write failed");
    }
    state.SetLabel(state.range(0) ? "durable, 100 KB" : "atomic only, 100 KB");
}
BENCHMARK(BM_AtomicWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
