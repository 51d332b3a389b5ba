// The desktop command channel: reading a large batch argument, the round trip of one call
// through each of the dispatcher's lanes, and a prompt call while long work fills its lane.
//
//   build/bin/desktop_dispatch_bench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include "dispatch.hpp"
#include "headless_shell.hpp"
#include "records/argument_records.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace tarnwick;
using namespace tarnwick::desktop;

namespace {

// Builds the text by hand, with a comma before each item but the first; n = 0 gives {"items":[]}.
// Numbers start at 10000, so they keep five digits up to 39999 at the largest size run here and
// the items are equally long.
std::string batch_args(int n) {
    std::string s = R"({"items":[)";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += R"({"input_path":"/home/user/Pictures/holiday/IMG_)" + std::to_string(10000 + i) +
             R"(.jpg","output_path":"/home/user/Pictures/out/IMG_)" + std::to_string(10000 + i) +
             R"(","target_formats":["webp","png"],"quality":80,"max_width":1920,"max_height":null,)"
             R"("preserve_exif":true,"auto_rotate":true,"transparency_mode":"preserve","watermark":null,)"
             R"("ai_upscale":false,"ai_background_effect":"none","ai_blur_strength":10.0,)"
             R"("icon_generation":{"enabled":false,"sizes":[],"transparency_mode":""},"thumbnail_config":null})";
    }
    s += "]}";
    return s;
}

// The text is made once outside the timed loop, so the time covers setting up the call arguments
// and reading the records from them.
void BM_ReadBatchItems(benchmark::State& state) {
    const std::string text = batch_args(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CallArgs call("convert_batch_images", text, false);
        auto items = desktop::detail::read_arg_record<BatchItems>(call);
        if (!items.ok()) state.SkipWithError(items.error().message().c_str());
        benchmark::DoNotOptimize(items);
    }
    // Totals over the whole run: 50 iterations of 1000 items count as 50000 items, from which the
    // library works out the rate.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadBatchItems)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

struct EchoArgs {
    std::string path;
};
// Ties the key "path" to the member and marks it as required; the echo calls below send just that
// key.
void tarnwick_describe(rec::Fields<EchoArgs>& f) { f.name("EchoArgs").required("path", &EchoArgs::path); }

// The benchmark argument, 0 to 2, picks both the command kind and its label, so the two arrays
// must keep the same order. The handler only returns its path, which leaves the channel itself as
// the cost.
void BM_CallRoundTrip(benchmark::State& state) {
    CommandTable table;
    const CommandKind kinds[] = {CommandKind::Sync, CommandKind::Async, CommandKind::Long};
    const char* labels[] = {"sync", "async", "long"};
    table.add("echo", kinds[state.range(0)], [](CommandContext&, EchoArgs a) -> Result<std::string> { return a.path; });
    // The table is moved into the dispatcher here, so the command has to be added before this
    // line.
    auto backend = make_dispatcher(std::move(table), StateRegistry{}, 4);
    HeadlessShell shell;
    shell.attach(*backend);
    for (auto _ : state) {
        auto r = shell.call("echo", R"({"path":"/tmp/a.png"})");
        if (!r.ok) state.SkipWithError(r.text.c_str());
    }
    state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_CallRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The answer to a prompt call (a dialog, a scan) while long work fills the long lane twice
// over: it must not wait for that work.
void BM_PromptCallBehindLongWork(benchmark::State& state) {
    std::mutex gate;
    // Taken before any busy call starts, so each busy handler blocks on the gate for as long as
    // the measurement runs.
    std::unique_lock hold(gate);
    CommandTable table;
    // The handler refers to the gate, which is declared before the back end and therefore outlives
    // it.
    table.add("busy", CommandKind::Long, [&gate](CommandContext&) -> Status {
        std::lock_guard wait(gate);
        return {};
    });
    table.add("echo", CommandKind::Async, [](CommandContext&, EchoArgs a) -> Result<std::string> { return a.path; });
    auto backend = make_dispatcher(std::move(table), StateRegistry{}, 4);
    HeadlessShell shell;
    shell.attach(*backend);
    std::vector<std::future<HeadlessShell::CallResult>> busy;
    for (int i = 0; i < 8; ++i) busy.push_back(shell.start("busy"));
    for (auto _ : state) {
        auto r = shell.call("echo", R"({"path":"/tmp/a.png"})", std::chrono::seconds(10));
        if (!r.ok) state.SkipWithError(r.text.c_str());
    }
    // The gate must open before the waits below: the busy handlers need it to finish, and waiting
    // first would never end.
    hold.unlock();
    for (auto& f : busy) f.wait();
}
BENCHMARK(BM_PromptCallBehindLongWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
