// Record reader and JSON writer throughput, with nlohmann's parser as a reference point.
#include <benchmark/benchmark.h>

#include <string>

#include "tarnwick/record/record.hpp"
#include "tarnwick/settings/settings.hpp"

namespace {

std::string settings_text() { return *tarnwick::settings_to_json(tarnwick::default_settings()); }

// About 1 MB: an array of small objects with strings, integers, floats and nesting.
std::string big_document() {
    std::string s = "[";
    for (int i = 0; i < 8000; ++i) {
        if (i) s += ',';
        s += R"({"name":"item )" + std::to_string(i) + R"(","size":)" + std::to_string(i * 37) +
             R"(,"ratio":)" + std::to_string(i / 7.0) + R"(,"tags":["a","b\u00e9"],"nested":{"ok":true,"v":null}})";
    }
    s += "]";
    return s;
}

void BM_ReadSettings(benchmark::State& state) {
    const std::string text = settings_text();
    for (auto _ : state) {
        auto r = tarnwick::parse_settings_json(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSettings);

void BM_WriteSettingsPretty(benchmark::State& state) {
    const auto settings = tarnwick::default_settings();
    for (auto _ : state) {
        auto r = tarnwick::settings_to_json(settings);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_WriteSettingsPretty);

void BM_ReadAnyValue(benchmark::State& state) {
    const std::string text = big_document();
    for (auto _ : state) {
        auto r = tarnwick::rec::read_json<nlohmann::json>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAnyValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseReference(benchmark::State& state) {
    const std::string text = big_document();
    for (auto _ : state) {
        auto r = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseReference)->Unit(benchmark::kMillisecond);

void BM_WriteAnyValueCompact(benchmark::State& state) {
    const auto value = nlohmann::json::parse(big_document());
    for (auto _ : state) {
        auto r = tarnwick::rec::write_json(value);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_WriteAnyValueCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
