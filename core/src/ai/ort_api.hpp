#pragma once
// Our own declaration of the part of the ONNX Runtime C API (version 24, library 1.24) that
// Tarnwick calls, plus RAII wrappers for its handles. No vendor header ships with the
// library, so the function table is declared here by slot number: every member of the
// runtime's OrtApi is one function pointer, slot i at byte offset 8*i, 415 slots in all.
// Only the slots we call get a typed accessor. Error texts of the runtime are passed
// through unchanged (callers such as the upscaler's out-of-memory retry read them).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/base/error.hpp"

extern "C" {

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtApi;

enum OrtLoggingLevel {
    ORT_LOGGING_LEVEL_VERBOSE = 0,
    ORT_LOGGING_LEVEL_INFO = 1,
    ORT_LOGGING_LEVEL_WARNING = 2,
    ORT_LOGGING_LEVEL_ERROR = 3,
    ORT_LOGGING_LEVEL_FATAL = 4,
};

enum OrtErrorCode {
    ORT_OK = 0,
    ORT_FAIL = 1,
    ORT_INVALID_ARGUMENT = 2,
    ORT_NO_SUCHFILE = 3,
    ORT_NO_MODEL = 4,
    ORT_ENGINE_ERROR = 5,
    ORT_RUNTIME_EXCEPTION = 6,
    ORT_INVALID_PROTOBUF = 7,
    ORT_MODEL_LOADED = 8,
    ORT_NOT_IMPLEMENTED = 9,
    ORT_INVALID_GRAPH = 10,
    ORT_EP_FAIL = 11,
    ORT_MODEL_LOAD_CANCELED = 12,
    ORT_MODEL_REQUIRES_COMPILATION = 13,
    ORT_NOT_FOUND = 14,
};

enum GraphOptimizationLevel {
    ORT_DISABLE_ALL = 0,
    ORT_ENABLE_BASIC = 1,
    ORT_ENABLE_EXTENDED = 2,
    ORT_ENABLE_LAYOUT = 3,
    ORT_ENABLE_ALL = 99,
};

enum ONNXTensorElementDataType {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
};

enum ONNXType {
    ONNX_TYPE_UNKNOWN = 0,
    ONNX_TYPE_TENSOR = 1,
    ONNX_TYPE_SEQUENCE = 2,
    ONNX_TYPE_MAP = 3,
    ONNX_TYPE_OPAQUE = 4,
    ONNX_TYPE_SPARSETENSOR = 5,
    ONNX_TYPE_OPTIONAL = 6,
};

enum OrtAllocatorType {
    OrtInvalidAllocator = -1,
    OrtDeviceAllocator = 0,
    OrtArenaAllocator = 1,
    OrtReadOnlyAllocator = 2,
};

enum OrtMemType {
    OrtMemTypeCPUInput = -2,
    OrtMemTypeCPUOutput = -1,
    OrtMemTypeCPU = OrtMemTypeCPUOutput,
    OrtMemTypeDefault = 0,
};

// DirectML provider table (only in Windows builds of the runtime): the first member is the
// one slot we would call; the device options follow the runtime's layout.
enum OrtDmlPerformancePreference { OrtDmlPerformanceDefault = 0, OrtDmlHighPerformance = 1, OrtDmlMinimumPower = 2 };
enum OrtDmlDeviceFilter { OrtDmlDeviceFilterGpu = 1 << 0 };
struct OrtDmlDeviceOptions {
    OrtDmlPerformancePreference Preference;
    OrtDmlDeviceFilter Filter;
};
struct OrtDmlApi {
    void (*slots[6])();  // 0: SessionOptionsAppendExecutionProvider_DML ... 5: ..._DML2
};

struct OrtApiBase {
    const OrtApi* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)(void);
};

}  // extern "C"

namespace tarnwick::ort {

inline constexpr uint32_t kApiVersion = 24;
inline constexpr size_t kApiSlots = 415;

// Typed view of the runtime's function table. `ORT_SLOT(i, Name, R, args...)` gives an
// accessor `Name()` that returns slot i cast back to its real signature.
struct Api {
    using Slot = void (*)();
    Slot slots[kApiSlots];

#define TWK_ORT_SLOT(index, Name, Ret, ...)                                              \
    static_assert((index) < kApiSlots);                                                  \
    using Name##_fn = Ret (*)(__VA_ARGS__);                                              \
    Name##_fn Name() const { return reinterpret_cast<Name##_fn>(slots[index]); }

    TWK_ORT_SLOT(1, GetErrorCode, OrtErrorCode, const OrtStatus*)
    TWK_ORT_SLOT(2, GetErrorMessage, const char*, const OrtStatus*)
    TWK_ORT_SLOT(3, CreateEnv, OrtStatus*, OrtLoggingLevel, const char*, OrtEnv**)
    TWK_ORT_SLOT(7, CreateSession, OrtStatus*, const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)
    TWK_ORT_SLOT(9, Run, OrtStatus*, OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                 size_t, const char* const*, size_t, OrtValue**)
    TWK_ORT_SLOT(10, CreateSessionOptions, OrtStatus*, OrtSessionOptions**)
    TWK_ORT_SLOT(23, SetSessionGraphOptimizationLevel, OrtStatus*, OrtSessionOptions*, GraphOptimizationLevel)
    TWK_ORT_SLOT(24, SetIntraOpNumThreads, OrtStatus*, OrtSessionOptions*, int)
    TWK_ORT_SLOT(30, SessionGetInputCount, OrtStatus*, const OrtSession*, size_t*)
    TWK_ORT_SLOT(31, SessionGetOutputCount, OrtStatus*, const OrtSession*, size_t*)
    TWK_ORT_SLOT(36, SessionGetInputName, OrtStatus*, const OrtSession*, size_t, OrtAllocator*, char**)
    TWK_ORT_SLOT(37, SessionGetOutputName, OrtStatus*, const OrtSession*, size_t, OrtAllocator*, char**)
    TWK_ORT_SLOT(39, CreateRunOptions, OrtStatus*, OrtRunOptions**)
    TWK_ORT_SLOT(46, RunOptionsSetTerminate, OrtStatus*, OrtRunOptions*)
    TWK_ORT_SLOT(49, CreateTensorWithDataAsOrtValue, OrtStatus*, const OrtMemoryInfo*, void*, size_t,
                 const int64_t*, size_t, ONNXTensorElementDataType, OrtValue**)
    TWK_ORT_SLOT(50, IsTensor, OrtStatus*, const OrtValue*, int*)
    TWK_ORT_SLOT(51, GetTensorMutableData, OrtStatus*, OrtValue*, void**)
    TWK_ORT_SLOT(60, GetTensorElementType, OrtStatus*, const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*)
    TWK_ORT_SLOT(61, GetDimensionsCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, size_t*)
    TWK_ORT_SLOT(62, GetDimensions, OrtStatus*, const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)
    TWK_ORT_SLOT(64, GetTensorShapeElementCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, size_t*)
    TWK_ORT_SLOT(65, GetTensorTypeAndShape, OrtStatus*, const OrtValue*, OrtTensorTypeAndShapeInfo**)
    TWK_ORT_SLOT(69, CreateCpuMemoryInfo, OrtStatus*, OrtAllocatorType, OrtMemType, OrtMemoryInfo**)
    TWK_ORT_SLOT(76, AllocatorFree, OrtStatus*, OrtAllocator*, void*)
    TWK_ORT_SLOT(78, GetAllocatorWithDefaultOptions, OrtStatus*, OrtAllocator**)
    TWK_ORT_SLOT(92, ReleaseEnv, void, OrtEnv*)
    TWK_ORT_SLOT(93, ReleaseStatus, void, OrtStatus*)
    TWK_ORT_SLOT(94, ReleaseMemoryInfo, void, OrtMemoryInfo*)
    TWK_ORT_SLOT(95, ReleaseSession, void, OrtSession*)
    TWK_ORT_SLOT(96, ReleaseValue, void, OrtValue*)
    TWK_ORT_SLOT(97, ReleaseRunOptions, void, OrtRunOptions*)
    TWK_ORT_SLOT(99, ReleaseTensorTypeAndShapeInfo, void, OrtTensorTypeAndShapeInfo*)
    TWK_ORT_SLOT(100, ReleaseSessionOptions, void, OrtSessionOptions*)
    TWK_ORT_SLOT(195, GetExecutionProviderApi, OrtStatus*, const char*, uint32_t, const void**)

#undef TWK_ORT_SLOT
};
static_assert(sizeof(Api) == kApiSlots * 8, "one pointer per slot");

// The function table of the loaded library; null when the library refuses version 24.
const Api* api();
// "1.24.3" or the like; empty when unavailable.
std::string version_string();

// An owned OrtStatus*. Null means success.
class Status {
public:
    Status() = default;
    explicit Status(OrtStatus* s) : s_(s) {}
    Status(Status&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Status& operator=(Status&& o) noexcept {
        if (this != &o) { reset(); s_ = std::exchange(o.s_, nullptr); }
        return *this;
    }
    ~Status() { reset(); }
    bool ok() const { return s_ == nullptr; }
    OrtErrorCode code() const;
    // The runtime's own message, unchanged.
    std::string message() const;

private:
    void reset();
    OrtStatus* s_ = nullptr;
};

// Turns a runtime status into our Error with the runtime's text unchanged.
inline Result<void> check(OrtStatus* raw) {
    Status s(raw);
    if (s.ok()) return {};
    return Error(s.message());
}

// Generic owner of a runtime handle released through one table slot.
template <class T, void (*Release)(T*)>
class Handle {
public:
    Handle() = default;
    explicit Handle(T* p) : p_(p) {}
    Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    T* get() const { return p_; }
    T** out() { reset(); return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) Release(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

void release_env(OrtEnv*);
void release_session_options(OrtSessionOptions*);
void release_session(OrtSession*);
void release_value(OrtValue*);
void release_memory_info(OrtMemoryInfo*);
void release_shape_info(OrtTensorTypeAndShapeInfo*);
void release_run_options(OrtRunOptions*);

using Env = Handle<OrtEnv, release_env>;
using SessionOptions = Handle<OrtSessionOptions, release_session_options>;
using Session = Handle<OrtSession, release_session>;
using Value = Handle<OrtValue, release_value>;
using MemoryInfo = Handle<OrtMemoryInfo, release_memory_info>;
using ShapeInfo = Handle<OrtTensorTypeAndShapeInfo, release_shape_info>;
using RunOptions = Handle<OrtRunOptions, release_run_options>;

// The process-wide environment (log identifier "tarnwick"), created on first use and kept
// until the process ends. Fails with the runtime's text when it cannot be created.
Result<OrtEnv*> environment();

// A float tensor that borrows `data` (which must outlive the value).
Result<Value> make_float_tensor(float* data, size_t count, const std::vector<int64_t>& shape);

// Shape and float contents of an output value; fails unless it is a tensor of floats.
struct FloatView {
    std::vector<int64_t> shape;
    const float* data = nullptr;
    size_t count = 0;
};
Result<FloatView> read_float_tensor(OrtValue* value);

}  // namespace tarnwick::ort
