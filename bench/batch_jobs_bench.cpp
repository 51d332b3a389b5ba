// Listing a jobs folder: every file is read and parsed on each call, so the cost grows with
// the number of saved jobs (files are read and parsed on all cores; wall time is what a
// user waits). Target: 10,000 jobs in well under a second.

#include <benchmark/benchmark.h>

#include "tarnwick/jobs/batch_job.hpp"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// A folder of `count` jobs, made once per size and removed at exit.
const fs::path& jobs_folder_of(int count) {
    static std::map<int, fs::path> folders;
    auto it = folders.find(count);
    if (it != folders.end()) return it->second;
    std::string tmpl = (fs::temp_directory_path() / "twk-bench-jobs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    auto store = tarnwick::BatchJobManager::create(tmpl);
    for (int i = 0; i < count; ++i) {
        auto job = tarnwick::BatchJob::create("Job " + std::to_string(i), "/data/in/" + std::to_string(i),
                                              "/data/out/" + std::to_string(i));
        job.settings.selected_object_classes = {"person", "car"};
        job.settings.watermark = tarnwick::WatermarkConfig{"/marks/logo.png", tarnwick::WatermarkAnchor::BottomRight, 60, 15};
        if (!store->save_job(job).ok()) abort();
    }
    static struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            for (auto& [n, p] : folders) fs::remove_all(p, ec);
        }
    } cleanup;
    return folders.emplace(count, tmpl).first->second;
}

void BM_ListJobs(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto store = tarnwick::BatchJobManager::create(jobs_folder_of(count));
    for (auto _ : state) {
        auto jobs = store->list_jobs();
        if (!jobs.ok() || jobs->size() != static_cast<size_t>(count)) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(jobs);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListJobs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadJobText(benchmark::State& state) {
    auto job = tarnwick::BatchJob::create("Job", "/data/in", "/data/out");
    std::string text = *tarnwick::batch_job_to_file_json(job);
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::batch_job_from_file_json(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadJobText);

}  // namespace

BENCHMARK_MAIN();
