// The desktop batch driven as the page drives it: one `convert_files_with_progress` call
// through a headless shell, while this thread plays the window's event loop and keeps
// calling a short command. Prints one JSON line: files per second, "batch-progress" events
// per second, the longest time a call kept the loop busy and the slowest short answer.
//
// usage: desktop_batch_driver <input folder> <output folder> <threads> <max width> <quality>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_backend.hpp"
#include "headless_shell.hpp"
#include "tarnwick/platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using Clock = std::chrono::steady_clock;

// Starts the batch, then keeps polling its future and sends one short command per pass until the
// batch is ready, timing both kinds of call. It returns 2 for a wrong argument count, 1 when the
// setup or the batch fails or not every file succeeded, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <input folder> <output folder> <threads> <max width> <quality>\n", argv[0]);
        return 2;
    }
    const fs::path in = argv[1], out = argv[2];
    const uint64_t threads = std::stoull(argv[3]);
    const uint32_t max_width = static_cast<uint32_t>(std::stoul(argv[4]));
    const int quality = std::stoi(argv[5]);

    auto state_dir = TempDir::create("tarnwick-bench-state-");
    if (!state_dir.ok()) return 1;
    AppSettings settings;
    settings.max_threads = threads;
    auto options = bench_backend_options(settings, state_dir->path(), AIImageProcessor::unavailable());
    if (!options) return 1;
    auto backend = make_backend(std::move(*options));
    // Declared after the back end, so the shell is destroyed first, while the back end it is
    // attached to still exists.
    HeadlessShell shell;
    shell.attach(*backend);

    nlohmann::json items = nlohmann::json::array();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(in))
        if (e.is_regular_file()) files.push_back(e.path());
    // A directory iterator gives no fixed order; sorting puts the items in the same order on each
    // run over the same folder.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        items.push_back({{"input_path", f.string()},
                         {"output_path", (out / f.stem()).string()},
                         {"target_formats", {"webp"}},
                         {"quality", quality},
                         {"max_width", max_width},
                         {"preserve_exif", false},
                         {"auto_rotate", false},
                         {"ai_background_effect", "none"}});

    const auto start = Clock::now();
    auto batch = shell.start("convert_files_with_progress", nlohmann::json{{"items", items}}.dump());
    double longest_stall_ms = 0, slowest_answer_ms = 0;
    uint64_t loop_calls = 0;
    // A wait of zero milliseconds only asks whether the batch is done, so this thread stays free
    // to make the short calls.
    while (batch.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const auto t0 = Clock::now();
        auto answer = shell.start("get_supported_input_formats");
        // Taken between the start and the wait, to split the two figures. With t0 = 0, t1 = 0.2
        // and t2 = 1.5 ms, the loop was held for 0.2 ms and the answer took 1.5 ms.
        const auto t1 = Clock::now();
        answer.wait();
        const auto t2 = Clock::now();
        longest_stall_ms = std::max(longest_stall_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
        slowest_answer_ms = std::max(slowest_answer_ms, std::chrono::duration<double, std::milli>(t2 - t0).count());
        ++loop_calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The end of the batch is noticed only at the next poll, so the seconds can include one short
    // answer and one 2 ms pause.
    const auto result = batch.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok) {
        std::fprintf(stderr, "batch failed: %s\n", result.text.c_str());
        return 1;
    }
    const auto parsed = nlohmann::json::parse(result.text);
    const size_t events = shell.events_named("batch-progress").size();
    // The rate counts the files sent, not the successes: 100 files with 95 successes in 10 s are
    // reported as 10 files per second.
    nlohmann::json report = {{"files", files.size()},
                             {"successes", parsed["successes"]},
                             {"seconds", seconds},
                             {"files_per_s", files.size() / seconds},
                             {"events", events},
                             {"events_per_s", events / seconds},
                             {"loop_calls", loop_calls},
                             {"longest_loop_stall_ms", longest_stall_ms},
                             {"slowest_short_answer_ms", slowest_answer_ms}};
    std::printf("%s\n", report.dump().c_str());
    return parsed["successes"] == files.size() ? 0 : 1;
}
