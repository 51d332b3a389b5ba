// One saved job run the way the desktop runs it (`execute_batch_job` through a headless
// shell, one batch thread so that events and log lines come in a fixed order). Prints the
// answer and then every event; the back end's log goes to stderr. Two builds of the back end
// run a job alike when this output, their log and the files they write are the same
// (bench/saved_job_corpus.py).
//
// usage: saved_job_driver <models folder> <job JSON file> <empty state folder>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_backend.hpp"
#include "headless_shell.hpp"
#include "tarnwick/logging/log.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <models folder> <job JSON file> <empty state folder>\n", argv[0]);
        return 2;
    }
    const fs::path models = argv[1], state_dir = argv[3];
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    log::set_sink(log::Channel::Record, log::Level::Debug,
                  [](log::Level level, std::string_view target, const std::string& message) {
                      const auto name = log::level_name(level);
                      std::fprintf(stderr, "%.*s %.*s %s\n", int(name.size()), name.data(), int(target.size()),
                                   target.data(), message.c_str());
                  });
    AppSettings settings;
    settings.max_threads = 1;
    settings.settings.jobs_dir = state_dir / "jobs";
    auto processor = AIImageProcessor::create(models, true, true, true);
    auto options = processor.ok() ? bench_backend_options(settings, state_dir, *processor) : std::nullopt;
    if (!options) {
        std::fprintf(stderr, "cannot set up the back end\n");
        return 1;
    }
    auto backend = make_backend(std::move(*options));
    HeadlessShell shell;
    shell.attach(*backend);
    auto r = shell.call("execute_batch_job", nlohmann::json{{"job", nlohmann::json::parse(text.str())}}.dump(),
                        std::chrono::seconds(600));
    std::printf("%s %s\n", !r.handled ? "UNHANDLED" : r.ok ? "OK" : "ERR", r.text.c_str());
    for (const auto& e : shell.events()) std::printf("event %s %s\n", e.name.c_str(), e.payload.c_str());
    backend.reset();
    return 0;
}
