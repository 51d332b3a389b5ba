// The AI image processor: model discovery, session building, warm-ups and life cycle.

#include "tarnwick/ai/ai_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ai/ai_image_math.hpp"
#include "ai/ai_internal.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {

using ai::kTarget;

// One record under the processor's own target and one file line; append_session_log would
// add a second record under its own target.
void ai_log_line(const std::string& message) {
    TWK_LOG(Info, kTarget, "{}", message);
    write_session_log_line(message);
}

namespace ai {

namespace {

namespace fs = std::filesystem;

// Judged by the error code alone, so a folder of that name counts as present too;
// build_ort_session checks later that the path is a regular file.
bool present(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// Decimal megabytes, for the loading line only: 176,000,000 bytes gives 176.0. A size that cannot
// be read shows as 0.0 and does not stop the load.
double size_mb(const fs::path& path) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    return ec ? 0.0 : double(bytes) / 1'000'000.0;
}

// GPU memory then process memory, read around one model load.
struct Reading {
    // Empty when the query gives no figure, which is kept apart from a true reading of zero.
    std::optional<uint64_t> gpu;
    uint64_t proc = 0;
};
// Both figures are totals at one moment, so a model's cost is found only by subtracting two
// readings taken close around its load.
Reading read_memory() {
    Reading r;
    r.gpu = query_gpu_memory_used();
    r.proc = query_process_memory_mb();
    return r;
}
// The values are unsigned, so a plain subtraction would wrap to a huge number when memory falls
// during the load. 900 to 1250 gives 350, while 900 to 850 gives 0.
uint64_t growth(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }
// The difference needs both readings; with either one missing the result stays empty, so that an
// unknown growth is not logged as zero.
std::optional<uint64_t> gpu_growth(const Reading& before, const Reading& after) {
    if (!before.gpu || !after.gpu) return std::nullopt;
    return growth(*before.gpu, *after.gpu);
}

std::string loaded_line(std::string_view what, ExecutionProvider provider, const Reading& before, const Reading& after) {
    return fmt::format("AI: {} loaded - EP={} Δproc={}MB Δgpu={}MB", what, enum_name(provider),
                       growth(before.proc, after.proc), debug_optional(gpu_growth(before, after)));
}

// Fills the "triggers" placeholder of a model's warm-up start line. Providers without a text of
// their own, CPU included, get the general one.
std::string_view triggers_text(ExecutionProvider provider) {
    switch (provider) {
        case ExecutionProvider::DirectML: return "DirectML shader compilation";
        case ExecutionProvider::CUDA: return "CUDA JIT kernel compilation";
        default: return "GPU kernel initialization";
    }
}

// One warm-up inference on a freshly built session, reported in the session log.
void warm_up(ModelSession& session, const ModelSpec& model, ExecutionProvider provider) {
    // The caller must have checked that the model has a warm-up step, as load_model does; an empty
    // one must not be dereferenced.
    const WarmupStep& warm = *model.warmup;
    ai_log_line(fmt::format(fmt::runtime(warm.start_line), fmt::arg("triggers", triggers_text(provider))));

    const auto vram_before = query_gpu_memory_used();
    const auto start = std::chrono::steady_clock::now();
    // One image of three channels, filled with mid-range 0.5. The buffer length has to equal the
    // product of the shape: a side of 320 would need 3 * 320 * 320 = 307,200 floats.
    FloatTensor input{{1, 3, warm.side, warm.side}, std::vector<float>(size_t(3 * warm.side * warm.side), 0.5f)};
    // Asks for the first output only, and passes no cancel token, so this run cannot be
    // interrupted. The output itself is thrown away; only success and duration matter here.
    const bool ok = session.run(input, false, model.lock_poisoned, nullptr).ok();
    // Measured before the settling pause below, so that the pause does not count as inference time
    // and push the verdict over its thresholds.
    const uint64_t ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Gives the memory figure time to settle after the run, before the second reading is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(warm.settle_ms));
    const auto vram_after = query_gpu_memory_used();
    std::optional<int64_t> change;
    // Signed, unlike growth(), because the verdict accepts a fall as well as a rise: 500 before
    // and 480 after gives -20.
    if (vram_before && vram_after) change = int64_t(*vram_after) - int64_t(*vram_before);

    // A failed warm-up is only reported. The session is not touched, and load_model still returns
    // it for use.
    if (!ok) {
        ai_log_line(fmt::format(
            "AI: WARNING - {} GPU warmup FAILED after {}ms. Inference will likely run on CPU. vram_before={}MB "
            "vram_after={}MB",
            warm.label, ms, debug_optional(vram_before), debug_optional(vram_after)));
        return;
    }
    ai_log_line(fmt::format("AI: {} warmup SUCCESS {} vram_before={}MB vram_after={}MB delta={}MB", warm.label,
                            warmup_verdict(provider, ms, change), debug_optional(vram_before),
                            debug_optional(vram_after), debug_optional(change)));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first of the model's file names present in the folder.
std::optional<fs::path> find_model_file(const ModelSpec& model, const fs::path& models_dir) {
    // The order of the names in the table is the order of preference: when several files are
    // present, the earliest name wins and the rest are not looked at.
    for (std::string_view name : model.files)
        if (present(models_dir / name)) return models_dir / name;
    return std::nullopt;
}

// Finds, builds and warms up one model's session, telling the session log each step.
// A model that is not wanted, missing or fails to build gives no session.
SharedSession load_model(const ModelSpec& model, const fs::path& models_dir, bool wanted,
                         const HardwareConfig& config) {
    if (!wanted) {
        ai_log_line(fmt::format("AI: {} not requested (skipped)", model.name));
        return nullptr;
    }
    const std::optional<fs::path> file = find_model_file(model, models_dir);
    if (!file) {
        // The line's text comes from the model table, so its placeholders are checked only when it
        // is formatted. A name in the table that is not supplied here makes fmt throw.
        ai_log_line(fmt::format(fmt::runtime(model.missing_line), fmt::arg("dir", models_dir.string())));
        return nullptr;
    }
    ai_log_line(fmt::format(fmt::runtime(model.loading_line), fmt::arg("file", file->filename().string()),
                            fmt::arg("mb", size_mb(*file))));
    SharedSession session;
    // Taken right before the build, after the log lines and file search, so that the difference
    // covers little besides the session itself. The figures are still totals, and other work
    // running meanwhile shows up in them.
    const Reading before = read_memory();
    // A provider that cannot be registered is not an error here: build_ort_session logs it and
    // goes on with the CPU. The failure branches below are for sessions that could not be built at
    // all.
    auto built = build_ort_session(*file, config);
    if (built) {
        const Reading after = read_memory();
        session = *built;
        ai_log_line(loaded_line(model.name, config.execution_provider, before, after));
    } else if (!model.cpu_retry) {
        ai_log_line(fmt::format("AI: {} failed: {}", model.name, built.error().message()));
    } else {
        ai_log_line(fmt::format("AI: {} failed on {}: {}", model.short_name, enum_name(config.execution_provider),
                                built.error().full()));
        // Without use_gpu the first attempt already ran with no GPU provider added, so a second
        // one would only repeat the same build.
        if (config.use_gpu) {
            ai_log_line(fmt::format("AI: Retrying {} on CPU...", ascii_lower(model.name)));
            // Changes a copy, so the processor's own configuration and the models loaded after
            // this one still use the GPU settings. The thread and memory limits carry over
            // unchanged.
            HardwareConfig cpu = config;
            cpu.use_gpu = false;
            cpu.execution_provider = ExecutionProvider::CPU;
            auto retry = build_ort_session(*file, cpu);
            if (retry) {
                session = *retry;
                ai_log_line(fmt::format("AI: {} loaded on CPU fallback!", model.name));
            } else {
                ai_log_line(fmt::format("AI: {} CPU fallback failed: {}", model.short_name, retry.error().full()));
            }
        }
    }
    // Reached on every path that got past the file search, including the CPU retry; a null session
    // skips the warm-up and is returned as it is.
    if (session && model.warmup) warm_up(*session, model, config.execution_provider);
    return session;
}

std::string trim_lower(std::string_view text) {
    // The character goes in as unsigned char because the ctype functions are undefined for
    // negative values, which bytes above 127 can be in a plain char.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // Trimming and lowering together let a setting such as "  ALL " match "all".
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The tests run from slowest to fastest, and the first match decides. DirectML at 80 ms is put
// down to shader compilation, while CUDA at 80 ms or DirectML at 35 ms gets the bare time. At 12
// ms the memory change decides: 40 or -40 confirms the GPU, but 4, or no reading at all, gives the
// possible CPU fallback text.
std::string warmup_verdict(ExecutionProvider provider, uint64_t ms, std::optional<int64_t> change) {
    if (provider == ExecutionProvider::DirectML && ms >= 50)
        return fmt::format("({}ms - consistent with DirectML shader compilation)", ms);
    if (ms >= 30) return fmt::format("({}ms)", ms);
    if (change && (*change >= 10 || *change <= -10))
        return fmt::format("({}ms - fast; VRAM delta confirms GPU active)", ms);
    return fmt::format("({}ms - very fast, possible CPU fallback - check VRAM delta)", ms);
}

// Fills in a processor step by step for the three entry points: create, build_processor and
// unavailable. A model that does not load leaves its session null and the build goes on, so the
// result must be asked what it can do.
struct ProcessorBuilder {
    // The probe comes in as a function so that it runs after the opening log line, and so that
    // build_processor can supply fixed hardware in its place.
    static std::shared_ptr<AIImageProcessor> build(const std::function<HardwareInfo()>& probe,
                                                   const fs::path& models_dir, bool load_upscale,
                                                   bool load_segmentation, bool load_detection) {
        std::shared_ptr<AIImageProcessor> p(new AIImageProcessor());
        ai_log_line("AI: Tarnwick 2026.1 - Initializing AI pipeline with ONNX Runtime 1.16");
        const HardwareInfo hardware = probe();

        std::string summary = hardware_summary_lines(hardware);
        // Joins the summary into a single log record: "a\nb" becomes "a | b".
        std::string flat;
        for (char c : summary) {
            if (c == '\n')
                flat += " | ";
            else
                flat += c;
        }
        ai_log_line("AI: Hardware detected: " + flat);

        p->hardware_config_ = recommended_hardware_config(hardware);
        // The recommended budget is most of the machine's memory; a user who runs several
        // jobs at once, or wants a tighter bound, sets a per-job budget here.
        if (auto raw = env_text("TARNWICK_MAX_MEMORY_MB")) {
            // Warning and value are handled separately. When the parse yields no number, the
            // recommended budget set above stays in force.
            const aimath::MemoryBudgetParse budget = aimath::parse_memory_budget_override(*raw);
            if (budget.warning) TWK_LOG(Warn, kTarget, "{}", *budget.warning);
            if (budget.mb) {
                TWK_LOG(Info, kTarget, "AI: Memory budget override TARNWICK_MAX_MEMORY_MB={}", *budget.mb);
                p->hardware_config_.max_memory_mb = budget.mb;
            }
        }
        // A reference into the processor, taken after the override, so the log lines and every
        // model load below see the final budget.
        const HardwareConfig& config = p->hardware_config_;
        ai_log_line(fmt::format("AI: Execution provider: {} (use_gpu={}, threads={}, mem_limit_mb={})",
                                enum_name(config.execution_provider), config.use_gpu,
                                debug_optional(config.max_threads), debug_optional(config.max_memory_mb)));

        if (hardware.gpu) p->vram_budget_mb_ = hardware.gpu->vram_mb;
        ai_log_line(fmt::format("AI: Detected GPU VRAM budget: {} MB", debug_optional(p->vram_budget_mb_)));

        // Read first so that the cost of the runtime environment is logged apart from the models.
        // The status of the set-up is dropped: build_ort_session asks for the environment again
        // and returns the error for each model it concerns.
        const uint64_t proc_before_env = query_process_memory_mb();
        TWK_LOG(Debug, kTarget, "AI: Memory before ORT env init - proc={}MB, gpu={}MB", proc_before_env,
                debug_optional(query_gpu_memory_used()));
        (void)ensure_ort_environment();
        TWK_LOG(Debug, kTarget, "AI: ORT environment ready - proc delta={}MB",
                growth(proc_before_env, query_process_memory_mb()));
        ai_log_line("AI: ONNX Runtime 1.24 stack ready (DirectML execution provider available on Windows builds)");

        const auto& acc = hardware.ai_accelerator;
        // Comes from the probed accelerator, not from hardware_config_, and is settled before the
        // first model is loaded.
        p->device_info_.device_type = acc.provider_type == ExecutionProvider::CPU ? "CPU" : "GPU";
        p->device_info_.device_name = acc.device_name;
        p->device_info_.supports_gpu = acc.provider_type != ExecutionProvider::CPU;
        p->device_info_.execution_provider = acc.provider_name;
        ai_log_line("AI: Using device: " + p->device_info_.device_name);

        p->models_dir_ = models_dir;

        // The environment overrides the caller's three load flags. A variable that is unset or not
        // valid UTF-8 is passed over without a log line.
        if (const char* raw = std::getenv("TWK_AI_LOAD"); raw && is_valid_utf8(raw)) {
            const std::string value = trim_lower(raw);
            if (value == "all") {
                ai_log_line("AI: Using TWK_AI_LOAD='all' override (loading all AI models)");
                load_upscale = load_segmentation = load_detection = true;
            } else if (value == "none") {
                ai_log_line("AI: Using TWK_AI_LOAD='none' override (skipping all AI models)");
                load_upscale = load_segmentation = load_detection = false;
            } else {
                // The flags stay as the caller passed them. The logged value is the trimmed,
                // lowercased one, so it may differ from what was typed.
                ai_log_line(fmt::format(
                    "AI: Unsupported TWK_AI_LOAD='{}' (expected 'all' or 'none'); using requested model set", value));
            }
        }

        // The face model has no switch of its own: it is loaded whenever its file is there.
        for (const ModelSpec& model : kModels) {
            // A load flag can add a model but not take one away: a model marked always_loaded is
            // looked for even when the override is "none".
            bool wanted = model.always_loaded;
            switch (model.kind) {
                case ModelKind::Upscale: wanted = wanted || load_upscale; break;
                case ModelKind::Segmentation: wanted = wanted || load_segmentation; break;
                case ModelKind::Detection: wanted = wanted || load_detection; break;
                case ModelKind::Face: break;
            }
            // Models load one after another in table order, and each result, null included, goes
            // straight into its slot. A new kind needs a case both in this switch and in
            // session_slot, which otherwise hands back the face slot.
            p->session_slot(model.kind) = load_model(model, models_dir, wanted, config);
        }

        const bool up = bool(p->upscale_session_), seg = bool(p->segmentation_session_),
                   yolo = bool(p->yolox_session_), face = bool(p->face_session_);
        ai_log_line(fmt::format("AI: Initialization complete - upscale={} seg={} yolo={} face={}", up, seg, yolo, face));
        const std::string acceleration =
            config.use_gpu && config.execution_provider != ExecutionProvider::CPU
                ? fmt::format("GPU ACTIVE via {} on {}", enum_name(config.execution_provider),
                              p->device_info_.device_name)
                : std::string("CPU ONLY - no GPU acceleration active");
        ai_log_line(fmt::format("AI: *** ACCELERATION: {} ***", acceleration));
        ai_log_line(fmt::format("AI: Models ready - upscale={} | segmentation={} | detection={} | faces={}", up, seg,
                                yolo, face));
        return p;
    }

    // A processor without any session: available_operations() is empty, and the operations that
    // need a model answer with their "not loaded" error instead of the caller having to deal with
    // a null pointer.
    static std::shared_ptr<AIImageProcessor> placeholder() {
        (void)ensure_ort_environment();
        std::shared_ptr<AIImageProcessor> p(new AIImageProcessor());
        p->hardware_config_ = HardwareConfig{true, true, ExecutionProvider::CPU, std::nullopt, std::nullopt};
        p->device_info_ = DeviceInfo{"None", "AI Models Not Available", false, "N/A"};
        return p;
    }
};

std::shared_ptr<AIImageProcessor> build_processor(const HardwareInfo& hardware, const fs::path& models_dir,
                                                  bool load_upscale, bool load_segmentation, bool load_detection) {
    // Capturing by reference is fine because build calls the probe before it returns and does not
    // keep it.
    return ProcessorBuilder::build([&] { return hardware; }, models_dir, load_upscale, load_segmentation,
                                   load_detection);
}

}  // namespace ai

Result<std::shared_ptr<AIImageProcessor>> AIImageProcessor::create(const std::filesystem::path& models_dir,
                                                                   bool load_upscale, bool load_segmentation,
                                                                   bool load_detection) {
    // The build has no error result of its own, so missing or broken models do not show up as a
    // failed Result; callers learn of them from available_operations().
    return ai::ProcessorBuilder::build(probe_hardware, models_dir, load_upscale, load_segmentation,
                                       load_detection);
}

std::shared_ptr<AIImageProcessor> AIImageProcessor::unavailable() { return ai::ProcessorBuilder::placeholder(); }

// Returns a reference so that the builder can assign through it. Face leaves the switch and shares
// the final return, which also gives the function a value on every path.
SharedSession& AIImageProcessor::session_slot(ai::ModelKind kind) {
    switch (kind) {
        case ai::ModelKind::Upscale: return upscale_session_;
        case ai::ModelKind::Segmentation: return segmentation_session_;
        case ai::ModelKind::Detection: return yolox_session_;
        case ai::ModelKind::Face: break;
    }
    return face_session_;
}

// Worked out from the sessions at each call, so after shutdown() the list is empty. The face
// session adds no entry.
std::vector<AIOperation> AIImageProcessor::available_operations() const {
    std::vector<AIOperation> ops;
    if (upscale_session_) {
        ops.push_back(AIOperation::Upscale2x);
        ops.push_back(AIOperation::Upscale4x);
    }
    if (segmentation_session_) {
        ops.push_back(AIOperation::BlurBackground);
        ops.push_back(AIOperation::RemoveBackground);
    }
    if (yolox_session_) {
        ops.push_back(AIOperation::DetectObjects);
        ops.push_back(AIOperation::SmartCrop);
        ops.push_back(AIOperation::PrivacyBlur);
    }
    return ops;
}

// Drops this object's share of the three sessions; a session still held elsewhere lives until that
// holder lets go. Calling it twice does no harm, since resetting an empty pointer does nothing,
// and the destructor relies on that. The face session is kept until destruction.
void AIImageProcessor::shutdown() {
    TWK_LOG(Info, ai::kTarget, "AI: Shutting down - releasing models and GPU resources");
    yolox_session_.reset();
    segmentation_session_.reset();
    upscale_session_.reset();
}

AIImageProcessor::~AIImageProcessor() {
    shutdown();
    TWK_LOG(Info, ai::kTarget, "AI: AIImageProcessor dropped - GPU/ORT resources released");
    models_dir_.reset();
    face_session_.reset();
}

}  // namespace tarnwick
