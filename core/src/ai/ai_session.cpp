// Inference sessions: the one place where session options are chosen, and the guarded
// session type that every AI operation runs its model through.

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include "ai/ort_api.hpp"
#include "ai/run_watch.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/system_probe.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {

namespace {
constexpr const char* kTarget = "tarnwick_core::ai_pipeline";
}

struct ModelSession::Impl {
    ort::Session session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    PoisonMutex<> mutex;
};

ModelSession::ModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelSession::~ModelSession() = default;

bool ModelSession::poisoned() const { return impl_->mutex.is_poisoned(); }
const std::vector<std::string>& ModelSession::input_names() const { return impl_->input_names; }
const std::vector<std::string>& ModelSession::output_names() const { return impl_->output_names; }

Status ModelSession::with_lock(std::string_view poisoned_text, const std::function<void()>& fn) {
    auto guard = impl_->mutex.lock();
    if (!guard) return Error(std::string(poisoned_text));
    fn();
    return {};
}

// One run with `input` bound to the model's first input and its first `count` outputs asked
// for, under the session's lock: `use` sees the outputs before the lock is released.
template <class Use>
static auto run_locked(ModelSession::Impl& impl, FloatTensor& input, size_t count, std::string_view poisoned_text,
                       const CancelToken* cancel, Use&& use) -> decltype(use(std::declval<std::vector<ort::Value>&>())) {
    const ort::Api* api = ort::api();
    ort::Value value;
    TRY_ASSIGN(value, ort::make_float_tensor(input.data.data(), input.data.size(), input.shape));
    if (impl.input_names.empty()) return Error("model has no inputs");
    if (impl.output_names.empty()) return Error("model has no outputs");

    const char* input_name = impl.input_names.front().c_str();
    count = std::min(count, impl.output_names.size());
    std::vector<const char*> output_names(count);
    for (size_t i = 0; i < count; ++i) output_names[i] = impl.output_names[i].c_str();
    std::vector<OrtValue*> raw(count, nullptr);
    const OrtValue* inputs[] = {value.get()};

    // A run that can be cancelled gets options of its own, whose terminate flag the run
    // watcher sets when the token is raised; the others run without options, as ever.
    ort::RunOptions options;
    if (cancel) TRY(ort::check(api->CreateRunOptions()(options.out())));

    auto guard = impl.mutex.lock();
    if (!guard) return Error(std::string(poisoned_text));
    if (is_cancelled(cancel)) return Error("Cancelled");
    ort::Status status;
    {
        std::optional<ort::WatchedRun> watched;
        if (cancel) watched.emplace(options.get(), cancel);
        status = ort::Status(api->Run()(impl.session.get(), options.get(), &input_name, inputs, 1,
                                        output_names.data(), count, raw.data()));
    }
    std::vector<ort::Value> owned;
    owned.reserve(count);
    for (OrtValue* v : raw) owned.emplace_back(v);
    // The runtime's own text for a terminated run says nothing to a user.
    if (!status.ok() && is_cancelled(cancel)) return Error("Cancelled");
    if (!status.ok()) return Error(status.message());
    return use(owned);
}

Result<std::vector<FloatTensor>> ModelSession::run(FloatTensor& input, bool all_outputs,
                                                   std::string_view poisoned_text, const CancelToken* cancel) {
    const size_t count = all_outputs ? impl_->output_names.size() : 1;
    return run_locked(*impl_, input, count, poisoned_text, cancel,
                      [](std::vector<ort::Value>& owned) -> Result<std::vector<FloatTensor>> {
                          std::vector<FloatTensor> outputs;
                          outputs.reserve(owned.size());
                          for (auto& v : owned) {
                              ort::FloatView view;
                              TRY_ASSIGN(view, ort::read_float_tensor(v.get()));
                              outputs.push_back(
                                  FloatTensor{view.shape, std::vector<float>(view.data, view.data + view.count)});
                          }
                          return outputs;
                      });
}

Status ModelSession::run_first_output(FloatTensor& input, std::string_view poisoned_text, const CancelToken* cancel,
                                      const OutputReader& read) {
    return run_locked(*impl_, input, 1, poisoned_text, cancel, [&](std::vector<ort::Value>& owned) -> Status {
        ort::FloatView view;
        TRY_ASSIGN(view, ort::read_float_tensor(owned.front().get()));
        return read(view.shape, view.data, view.count);
    });
}

Status ensure_ort_environment() {
    auto env = ort::environment();
    if (!env) return env.error();
    return {};
}

namespace {

Result<std::vector<std::string>> session_names(OrtSession* session, bool inputs) {
    const ort::Api* api = ort::api();
    size_t count = 0;
    TRY(ort::check(inputs ? api->SessionGetInputCount()(session, &count)
                          : api->SessionGetOutputCount()(session, &count)));
    OrtAllocator* allocator = nullptr;
    TRY(ort::check(api->GetAllocatorWithDefaultOptions()(&allocator)));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        TRY(ort::check(inputs ? api->SessionGetInputName()(session, i, allocator, &name)
                              : api->SessionGetOutputName()(session, i, allocator, &name)));
        names.emplace_back(name ? name : "");
        ort::Status(api->AllocatorFree()(allocator, name));
    }
    return names;
}

// Asks the runtime for its DirectML provider table and appends the provider with the
// default performance preference and a GPU device filter. Returns the runtime's text when
// DirectML cannot be registered (a build without it answers "Specified provider is not
// supported.").
Status append_directml(OrtSessionOptions* options) {
    const ort::Api* api = ort::api();
    const void* table = nullptr;
    TRY(ort::check(api->GetExecutionProviderApi()("DML", ort::kApiVersion, &table)));
    if (!table) return Error("DirectML provider table unavailable");
    using AppendDml2 = OrtStatus* (*)(OrtSessionOptions*, OrtDmlDeviceOptions*);
    auto append = reinterpret_cast<AppendDml2>(static_cast<const OrtDmlApi*>(table)->slots[5]);
    OrtDmlDeviceOptions device{OrtDmlPerformanceDefault, OrtDmlDeviceFilterGpu};
    return ort::check(append(options, &device));
}

// The execution provider a configuration asks for. Only DirectML is ever added; the CPU
// provider of the runtime runs whatever no other provider takes.
void configure_execution_provider(OrtSessionOptions* options, const HardwareConfig& config) {
    if (!config.use_gpu) return;
    switch (config.execution_provider) {
        case ExecutionProvider::DirectML: {
            TWK_LOG(Info, kTarget, "AI: Attempting to configure DirectML execution provider");
            if (auto st = append_directml(options); st) {
                TWK_LOG(Info, kTarget, "AI: Successfully configured DirectML execution provider");
            } else {
                TWK_LOG(Warn, kTarget, "AI: DirectML execution provider unavailable ({}), using CPU",
                        st.error().message());
            }
            break;
        }
        case ExecutionProvider::CoreML:
            TWK_LOG(Warn, kTarget, "AI: CoreML requested but not available on this platform, using CPU");
            break;
        case ExecutionProvider::CUDA:
            TWK_LOG(Warn, kTarget, "AI: CUDA requested but not available on this platform, using CPU");
            break;
        case ExecutionProvider::CPU:
            break;
    }
}

}  // namespace

Result<SharedSession> build_ort_session(const std::filesystem::path& model_path, const HardwareConfig& config) {
    TWK_LOG(Info, kTarget, "AI: Building ORT session for {} EP={} use_gpu={} threads={}",
            model_path.filename().string(), enum_name(config.execution_provider), config.use_gpu,
            debug_optional(config.max_threads));
    const ort::Api* api = ort::api();
    if (!api) return Error("Failed to create ORT session builder: ONNX Runtime C API version 24 unavailable");
    OrtEnv* env = nullptr;
    if (auto e = ort::environment(); e) {
        env = *e;
    } else {
        return Error(fmt::format("Failed to create ORT session builder: {}", e.error().message()));
    }

    ort::SessionOptions options;
    if (auto st = ort::check(api->CreateSessionOptions()(options.out())); !st)
        return Error(fmt::format("Failed to create ORT session builder: {}", st.error().message()));
    if (auto st = ort::check(api->SetSessionGraphOptimizationLevel()(options.get(), ORT_ENABLE_LAYOUT)); !st)
        return Error(fmt::format("Failed to set ORT optimization level: {}", st.error().message()));
    // Never more than the processors the process may use, whatever the configuration says.
    const uint64_t usable = usable_processor_count();
    const uint64_t threads = std::min<uint64_t>(config.max_threads.value_or(usable), usable);
    TWK_LOG(Debug, kTarget, "AI: ORT session intra-op threads: {}", threads);
    int intra = static_cast<int>(std::min<uint64_t>(threads, INT_MAX));
    if (auto st = ort::check(api->SetIntraOpNumThreads()(options.get(), intra)); !st)
        return Error(fmt::format("Failed to set ORT intra threads: {}", st.error().message()));

    configure_execution_provider(options.get(), config);

    const std::string path_text = model_path.string();
    std::error_code ec;
    (void)std::filesystem::status(model_path, ec);
    if (ec)
        return Error(fmt::format("Failed to load model {}: File at `{}` does not exist", path_text, path_text));
    // The runtime opens the file itself and would block on a named pipe or read a device
    // without end: only a regular file of a model's size is handed over.
    if (auto st = check_regular_file(model_path, kModelFileCap); !st)
        return Error(fmt::format("Failed to load model {}: {}", path_text, st.error().message()));

    auto impl = std::make_unique<ModelSession::Impl>();
    if (auto st = ort::check(api->CreateSession()(env, path_text.c_str(), options.get(), impl->session.out())); !st)
        return Error(fmt::format("Failed to load model {}: {}", path_text, st.error().message()));

    auto inputs = session_names(impl->session.get(), true);
    if (!inputs) return Error(fmt::format("Failed to load model {}: {}", path_text, inputs.error().message()));
    auto outputs = session_names(impl->session.get(), false);
    if (!outputs) return Error(fmt::format("Failed to load model {}: {}", path_text, outputs.error().message()));
    impl->input_names = std::move(*inputs);
    impl->output_names = std::move(*outputs);
    return std::make_shared<ModelSession>(std::move(impl));
}

}  // namespace tarnwick
