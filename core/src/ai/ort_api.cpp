/*
 * Opens ONNX Runtime on demand and gives the rest of the program its function table, a shared
 * environment and float tensors. Calls go through api(), which asks api_base() to load the library
 * the first time. The library handle is never closed, so the table's pointers stay good until the
 * process ends. The environment and the CPU memory description are also made once and kept. Code
 * that needs the runtime should obtain environment() first, since it turns a missing table into an
 * error, while the tensor helpers use the table directly.
 */
#include "ai/ort_api.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "tarnwick/logging/log.hpp"

namespace tarnwick::ort {

namespace {

constexpr const char* kLibrary = "libonnxruntime.so.1";

// The runtime is a large library (some 35 MB and 150 000 relocations): linked into the
// program it costs every start-up about 20 ms, conversions included. So it is opened on the
// first AI call: from the program's own folder (where the build and the packages put it),
// then by the loader's search path.
const OrtApiBase* api_base() {
    // A static local is initialised once, even with several threads calling. A failure is
    // remembered as well: after a null result the library is not tried again in this process.
    static const OrtApiBase* base = []() -> const OrtApiBase* {
        void* lib = nullptr;
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the entry point is
        // fetched with dlsym.
        if (!ec) lib = dlopen((exe.parent_path() / kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            TWK_LOG(Error, "tarnwick_core::ai", "AI: cannot load ONNX Runtime ({}): {}", kLibrary, why ? why : "");
            return nullptr;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
        if (!get) {
            TWK_LOG(Error, "tarnwick_core::ai", "AI: {} has no OrtGetApiBase", kLibrary);
            return nullptr;
        }
        return get();
    }();
    return base;
}

}  // namespace

const Api* api() {
    static const Api* table = [] {
        const OrtApiBase* base = api_base();
        return base ? reinterpret_cast<const Api*>(base->GetApi(kApiVersion)) : nullptr;
    }();
    return table;
}

// Needs only the base, so it can name the installed version even when that library refuses the
// table version asked for.
std::string version_string() {
    const OrtApiBase* base = api_base();
    const char* text = base ? base->GetVersionString() : nullptr;
    return text ? text : "";
}

// A status that is not null came from a call through the table, so api() cannot be null here.
OrtErrorCode Status::code() const { return s_ ? api()->GetErrorCode()(s_) : ORT_OK; }

std::string Status::message() const {
    if (!s_) return {};
    const char* text = api()->GetErrorMessage()(s_);
    return text ? text : "";
}

// Clearing the pointer makes a second reset() harmless.
void Status::reset() {
    if (s_) api()->ReleaseStatus()(s_);
    s_ = nullptr;
}

// Plain functions, because Handle takes its release function as a template argument. Handle calls
// them only for a handle that is not null.
void release_env(OrtEnv* p) { api()->ReleaseEnv()(p); }
void release_session_options(OrtSessionOptions* p) { api()->ReleaseSessionOptions()(p); }
void release_session(OrtSession* p) { api()->ReleaseSession()(p); }
void release_value(OrtValue* p) { api()->ReleaseValue()(p); }
void release_memory_info(OrtMemoryInfo* p) { api()->ReleaseMemoryInfo()(p); }
void release_shape_info(OrtTensorTypeAndShapeInfo* p) { api()->ReleaseTensorTypeAndShapeInfo()(p); }
void release_run_options(OrtRunOptions* p) { api()->ReleaseRunOptions()(p); }

Result<OrtEnv*> environment() {
    // The environment belongs to the process: created once, never released (sessions of
    // processors that outlive static destruction order would otherwise dangle).
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    // Held during creation, so two first callers cannot create two environments. A failure leaves
    // env null and the next call tries again.
    std::lock_guard lock(mutex);
    if (env) return env;
    const Api* a = api();
    if (!a) return Error("ONNX Runtime C API version 24 is not available");
    OrtEnv* created = nullptr;
    if (auto st = check(a->CreateEnv()(ORT_LOGGING_LEVEL_WARNING, "tarnwick", &created)); !st)
        return std::move(st).error();
    env = created;
    return env;
}

static Result<const OrtMemoryInfo*> cpu_memory_info() {
    static std::mutex mutex;
    static OrtMemoryInfo* info = nullptr;
    std::lock_guard lock(mutex);
    if (info) return static_cast<const OrtMemoryInfo*>(info);
    OrtMemoryInfo* created = nullptr;
    if (auto st = check(api()->CreateCpuMemoryInfo()(OrtArenaAllocator, OrtMemTypeDefault, &created)); !st)
        return std::move(st).error();
    info = created;
    return static_cast<const OrtMemoryInfo*>(info);
}

// The runtime wants the buffer's length in bytes: a 1x3x512x512 tensor has 786432 floats, or
// 3145728 bytes.
Result<Value> make_float_tensor(float* data, size_t count, const std::vector<int64_t>& shape) {
    const OrtMemoryInfo* info = nullptr;
    TRY_ASSIGN(info, cpu_memory_info());
    Value value;
    if (auto st = check(api()->CreateTensorWithDataAsOrtValue()(info, data, count * sizeof(float), shape.data(),
                                                                shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                value.out()));
        !st)
        return std::move(st).error();
    return value;
}

// The element type is checked before the data is viewed as floats. The view copies the shape but
// only borrows the data, so it must not outlive the value.
Result<FloatView> read_float_tensor(OrtValue* value) {
    const Api* a = api();
    int is_tensor = 0;
    TRY(check(a->IsTensor()(value, &is_tensor)));
    if (!is_tensor) return Error("model output is not a tensor");
    ShapeInfo info;
    TRY(check(a->GetTensorTypeAndShape()(value, info.out())));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    TRY(check(a->GetTensorElementType()(info.get(), &type)));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return Error("model output is not a tensor of 32-bit floats (element type " +
                     std::to_string(static_cast<int>(type)) + ")");
    size_t rank = 0;
    TRY(check(a->GetDimensionsCount()(info.get(), &rank)));
    FloatView view;
    // The vector must have its full length before the runtime writes the dimensions into it.
    view.shape.resize(rank);
    TRY(check(a->GetDimensions()(info.get(), view.shape.data(), rank)));
    TRY(check(a->GetTensorShapeElementCount()(info.get(), &view.count)));
    void* data = nullptr;
    TRY(check(a->GetTensorMutableData()(value, &data)));
    view.data = static_cast<const float*>(data);
    // A null pointer is accepted for a tensor without elements, where there is nothing to read.
    if (!view.data && view.count) return Error("model output has no data");
    return view;
}

}  // namespace tarnwick::ort
