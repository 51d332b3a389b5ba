// Record reader and JSON writer throughput, with nlohmann's parser as a reference point.
#include <benchmark/benchmark.h>

#include <string>

#include "tarnwick/record/record.hpp"
#include "tarnwick/record/toml_source.hpp"
#include "tarnwick/record/yaml_source.hpp"
#include "tarnwick/settings/settings.hpp"

namespace {

// The sample is the settings writer's own output for the default settings, so BM_ReadSettings
// measures reading exactly what settings_to_json produces.
std::string settings_text() { return *tarnwick::settings_to_json(tarnwick::default_settings()); }

// About 1 MB: an array of small objects with strings, integers, floats and nesting.
std::string big_document() {
    // Built by hand rather than with a JSON writer, so both readers get the same bytes whatever
    // the writer does.
    std::string s = "[";
    for (int i = 0; i < 8000; ++i) {
        // JSON allows no trailing comma, so the separator goes before each element except the
        // first.
        if (i) s += ',';
        s += R"({"name":"item )" + std::to_string(i) + R"(","size":)" + std::to_string(i * 37) +
             R"(,"ratio":)" + std::to_string(i / 7.0) + R"(,"tags":["a","b\u00e9"],"nested":{"ok":true,"v":null}})";
    }
    s += "]";
    return s;
}

void BM_ReadSettings(benchmark::State& state) {
    // Prepared outside the loop so that only parsing is timed; the result is destroyed inside the
    // loop, so freeing it counts too.
    const std::string text = settings_text();
    for (auto _ : state) {
        auto r = tarnwick::parse_settings_json(text);
        benchmark::DoNotOptimize(r);
    }
    // Iterations times text length gives the total bytes read, which the library reports as a
    // rate.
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

// Reads the same text as BM_NlohmannParseReference into the same value type, so the two rates
// compare directly. Keep both on big_document().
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
    // Parsed once before timing starts, so the loop covers only the writer.
    const auto value = nlohmann::json::parse(big_document());
    for (auto _ : state) {
        auto r = tarnwick::rec::write_json(value);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_WriteAnyValueCompact)->Unit(benchmark::kMillisecond);

// The same list of small records (about 0.5 MB) as YAML and TOML text, read into records.
struct BenchItem {
    std::string name;
    uint64_t size = 0;
    double ratio = 0;
    std::vector<std::string> tags;
};
// The names given here are the keys that yaml_document() and toml_document() write; renaming one
// means changing both generators too.
void tarnwick_describe(tarnwick::rec::Fields<BenchItem>& f) {
    f.name("BenchItem");
    f.required("name", &BenchItem::name);
    f.required("size", &BenchItem::size);
    f.required("ratio", &BenchItem::ratio);
    f.defaulted("tags", &BenchItem::tags);
}
struct BenchDoc {
    std::vector<BenchItem> items;
};
void tarnwick_describe(tarnwick::rec::Fields<BenchDoc>& f) {
    f.name("BenchDoc");
    f.required("items", &BenchDoc::items);
}

// Each record is a flow mapping inside a block sequence, with unquoted strings: record 7 is
// "{name: item 7, size: 259, ratio: 1.000000, tags: [a, b]}".
std::string yaml_document() {
    std::string s = "items:\n";
    for (int i = 0; i < 8000; ++i)
        s += "  - {name: item " + std::to_string(i) + ", size: " + std::to_string(i * 37) + ", ratio: " +
             std::to_string(i / 7.0) + ", tags: [a, b]}\n";
    return s;
}

// Each [[items]] header appends one table to the items array. std::to_string prints six decimals,
// so even record 0 has ratio 0.000000, which TOML reads as a float and not an integer.
std::string toml_document() {
    std::string s;
    for (int i = 0; i < 8000; ++i)
        s += "[[items]]\nname = \"item " + std::to_string(i) + "\"\nsize = " + std::to_string(i * 37) +
             "\nratio = " + std::to_string(i / 7.0) + "\ntags = [\"a\", \"b\"]\n";
    return s;
}

void BM_ReadYamlRecords(benchmark::State& state) {
    const std::string text = yaml_document();
    for (auto _ : state) {
        auto r = tarnwick::rec::read_yaml<BenchDoc>(text);
        // A failed read is reported as an error, so a quick failure can't pass for a fast read.
        if (!r.ok()) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadYamlRecords)->Unit(benchmark::kMillisecond);

void BM_ReadTomlRecords(benchmark::State& state) {
    const std::string text = toml_document();
    for (auto _ : state) {
        auto r = tarnwick::rec::read_toml<BenchDoc>(text);
        if (!r.ok()) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTomlRecords)->Unit(benchmark::kMillisecond);

// Nine levels of nine aliases under an undeclared key: refused at the repetition limit.
void BM_YamlAliasBombRefused(benchmark::State& state) {
    std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    // Levels go upwards because YAML requires an anchor to come before its aliases. Each level
    // multiplies the leaves by nine: a0 has 9, a1 has 81, and a9 would expand to 9^10, about 3.5
    // billion, from a text of a few hundred bytes.
    for (int i = 1; i <= 9; ++i) {
        const std::string p = "*a" + std::to_string(i - 1);
        t += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
        for (int k = 1; k < 9; ++k) t += ", " + p;
        t += "]\n";
    }
    t += "items: *a9\n";
    for (auto _ : state) {
        // Refusal is the expected outcome, so the result isn't turned into a benchmark error as in
        // the two record readers.
        auto r = tarnwick::rec::read_yaml<BenchDoc>(t);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_YamlAliasBombRefused)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
