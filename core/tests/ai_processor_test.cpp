// Construction, model discovery, the TWK_AI_LOAD override, bad model files, the
// placeholder, poisoned session locks and the warm-up verdicts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>

#include "ai_test_support.hpp"
#include "file_test_util.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"

using namespace tarnwick;
using namespace twk_ai_test;

namespace {

void copy_model(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(models_dir() / from, to, fs::copy_options::overwrite_existing);
}

// Keeps the order in which the processor reports its operations, so a comparison with the result
// checks the order as well as the set.
std::vector<std::string> op_names(const AIImageProcessor& p) {
    std::vector<std::string> names;
    for (AIOperation op : p.available_operations()) names.emplace_back(enum_name(op));
    return names;
}

// Holds TWK_AI_LOAD at one value for a scope. Null removes the variable, whereas an empty string
// sets it to empty, which the processor treats as a different case. The destructor removes the
// variable and does not bring back an earlier value. The guard has to exist before the processor
// is built.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value)
            ::setenv("TWK_AI_LOAD", value, 1);
        else
            ::unsetenv("TWK_AI_LOAD");
    }
    ~EnvGuard() { ::unsetenv("TWK_AI_LOAD"); }
};

// Collects the log records of the process-wide facade.
struct RecordCapture {
    struct Entry {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Entry> records;
    RecordCapture() {
        // The sink keeps a pointer to this object. The destructor body clears the sink before the
        // members are destroyed, so no record can be pushed into a dead vector. Trace is the
        // lowest level asked for, and the tests filter by level afterwards. The target is copied
        // because a string_view need not outlive the call.
        log::set_sink(log::Channel::Record, log::Level::Trace,
                      [this](log::Level level, std::string_view target, const std::string& message) {
                          records.push_back({level, std::string(target), message});
                      });
    }
    ~RecordCapture() { log::clear_sink(log::Channel::Record); }
    // The level must match exactly while the text may appear anywhere in the message, so a warning
    // written at Info level is not found.
    bool has(log::Level level, const std::string& fragment) const {
        for (const auto& r : records)
            if (r.level == level && r.message.find(fragment) != std::string::npos) return true;
        return false;
    }
    // Compares the whole message, not a fragment, and returns one entry per matching record. The
    // size of the result is therefore the number of times the line was logged.
    std::vector<std::string> targets_of(const std::string& message) const {
        std::vector<std::string> targets;
        for (const auto& r : records)
            if (r.message == message) targets.push_back(r.target);
        return targets;
    }
};

}  // namespace

TEST(AIImageProcessor, MissingModelsFolderYieldsAProcessorWithoutSessions) {
    SessionLogCapture log;
    // Only the parent is a scratch folder. The child is not created, so the processor meets a path
    // that does not exist, not an empty folder.
    const fs::path missing = scratch_dir("empty") / "no-such-folder";
    auto built = AIImageProcessor::create(missing, true, true, true);
    ASSERT_TRUE(built.ok());
    const AIImageProcessor& p = **built;
    EXPECT_TRUE(p.available_operations().empty());
    // Joined with "or" under one negation, so a single loaded session is enough to fail the check.
    EXPECT_FALSE(p.yolox_session() || p.face_session() || p.upscale_session() || p.segmentation_session());
    EXPECT_EQ(p.device_info().device_type, "CPU");  // no DirectML on this platform
    const std::string text = log.text();
    EXPECT_NE(text.find("AI: Upscale model requested but no supported x4 model file was found"), std::string::npos);
    EXPECT_NE(text.find("AI: Segmentation model not found in " + missing.string()), std::string::npos);
    EXPECT_NE(text.find("AI: YOLOX-S model not found in " + missing.string() + " (optional)"), std::string::npos);
    EXPECT_NE(text.find("AI: YuNet face model not found in " + missing.string() + " (optional)"), std::string::npos);
    EXPECT_NE(text.find("AI: Initialization complete - upscale=false seg=false yolo=false face=false"),
              std::string::npos);
    EXPECT_NE(text.find("AI: *** ACCELERATION: CPU ONLY - no GPU acceleration active ***"), std::string::npos);
}

// One log call has to reach both outputs once: the record sink, with its target, and the session
// log text. Two captures are needed because the file text is searched as a whole and the target is
// checked on the record.
TEST(AIImageProcessor, EachLineIsOneRecordAndOneFileLine) {
    SessionLogCapture log;
    RecordCapture records;
    const std::string line = "AI: Initialization complete - upscale=false seg=false yolo=false face=false";
    auto built = AIImageProcessor::create(scratch_dir("empty") / "no-such-folder", true, true, true);
    ASSERT_TRUE(built.ok());
    // Comparing with a one-element list checks the target and the count together: a second record
    // would make the list longer, and a missing one would leave it empty.
    EXPECT_EQ(records.targets_of(line), std::vector<std::string>{"tarnwick_core::ai_pipeline"});
    const std::string text = log.text();
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // The search restarts one character after the first hit, so it can only find a second copy of
    // the line.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "the line is written once";
}

TEST(AIImageProcessor, LoadsEveryStandInModelAndListsItsOperations) {
    SessionLogCapture log;
    auto built = AIImageProcessor::create(models_dir(), true, true, true);
    ASSERT_TRUE(built.ok());
    const AIImageProcessor& p = **built;
    EXPECT_TRUE(p.yolox_session() && p.face_session() && p.upscale_session() && p.segmentation_session());
    // The expected list is in the order the processor reports. Three operations, DetectObjects,
    // SmartCrop and PrivacyBlur, follow the upscale and background ones.
    EXPECT_EQ(op_names(p), (std::vector<std::string>{"Upscale2x", "Upscale4x", "BlurBackground", "RemoveBackground",
                                                     "DetectObjects", "SmartCrop", "PrivacyBlur"}));
    EXPECT_EQ(p.models_dir(), models_dir());
    EXPECT_TRUE(log.has("AI: Upscale warmup SUCCESS ("));
    EXPECT_TRUE(log.has("AI: YOLOX-S warmup SUCCESS ("));
    EXPECT_TRUE(log.has("AI: Models ready - upscale=true | segmentation=true | detection=true | faces=true"));
}

TEST(AIImageProcessor, TwkAiLoadOverridesTheRequestedModels) {
    // Pairs a value of TWK_AI_LOAD with a request and the outcome. The request is set against the
    // override where there is one, so the outcome shows which side won: "  All \t" with nothing
    // requested still loads, and "none" with everything requested loads nothing. The value is
    // trimmed and lower-cased before it is compared and logged, so " Maybe " is reported as
    // 'maybe' and the request of false stands.
    struct Case {
        const char* env;
        bool requested;
        const char* line;
        bool expect_loaded;
    };
    const Case cases[] = {
        {"  All \t", false, "AI: Using TWK_AI_LOAD='all' override (loading all AI models)", true},
        {"none", true, "AI: Using TWK_AI_LOAD='none' override (skipping all AI models)", false},
        {"", true, "AI: Unsupported TWK_AI_LOAD='' (expected 'all' or 'none'); using requested model set", true},
        {" Maybe ", false, "AI: Unsupported TWK_AI_LOAD='maybe' (expected 'all' or 'none'); using requested model set",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        SessionLogCapture log;
        // Set before the build below, which is where the variable is read. The guard and the log
        // capture are made anew for each case, so a line from an earlier case cannot satisfy a
        // later check.
        EnvGuard env(c.env);
        auto built = ai::build_processor(cpu_hardware(), models_dir(), c.requested, c.requested, c.requested);
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_EQ(bool(built->yolox_session()), c.expect_loaded);
        EXPECT_EQ(bool(built->upscale_session()), c.expect_loaded);
        EXPECT_EQ(bool(built->segmentation_session()), c.expect_loaded);
        EXPECT_TRUE(built->face_session()) << "the face model is not governed by the request";
        if (!c.expect_loaded) {
            EXPECT_TRUE(log.has("AI: Upscale model not requested (skipped)"));
            EXPECT_TRUE(log.has("AI: Segmentation model not requested (skipped)"));
            EXPECT_TRUE(log.has("AI: YOLOX-S model not requested (skipped)"));
        }
    }
}

TEST(AIImageProcessor, FindsTheUpscalerInItsNestedFolderAndReportsSizes) {
    SessionLogCapture log;
    const fs::path dir = scratch_dir("nested");
    // The copy is named model.onnx inside the nested folder, so the log line below shows that
    // short name and not the long name of the source file.
    copy_model("swin2sr-realworld-sr-x4-64-bsrgan-psnr.onnx",
               dir / "swin2sr-realworld-sr-x4-64-bsrgan-psnr-ONNX" / "onnx" / "model.onnx");
    // A face model of 232 589 bytes is announced as 0.23 MB: pad the copy with an unknown
    // trailing field is not possible for a model, so check the size text on a file of that
    // length that the runtime then refuses.
    std::ofstream(dir / model_file(ai::ModelKind::Face), std::ios::binary) << std::string(232589, 'x');
    auto p = ai::build_processor(cpu_hardware(), dir, true, false, false);
    EXPECT_TRUE(p->upscale_session());
    EXPECT_TRUE(log.has("AI: Loading upscale model: model.onnx (")) << log.text();
    // The size is given in decimal megabytes: 232589 / 1000000 = 0.2326, shown as 0.23. Dividing
    // by 1048576 would give 0.2218 and show 0.22, so this text also fixes the unit.
    EXPECT_TRUE(log.has("AI: Loading face detection model (YuNet, 0.23 MB)"));
    EXPECT_TRUE(log.has("AI: YuNet face model failed: Failed to load model "));
    EXPECT_FALSE(p->face_session());
}

TEST(AIImageProcessor, BadModelFilesLeaveTheOperationsNotLoaded) {
    SessionLogCapture log;
    const fs::path dir = scratch_dir("bad");
    // Truncated detector, text in place of a face model, an upscaler candidate that is a folder.
    {
        std::ifstream in(models_dir() / model_file(ai::ModelKind::Detection), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Half of the bytes are kept, so the file exists and opens but holds an incomplete model.
        // The temporary stream is closed at the end of this statement, which puts the bytes on
        // disk before the processor reads them.
        std::ofstream(dir / model_file(ai::ModelKind::Detection), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    std::ofstream(dir / model_file(ai::ModelKind::Face)) << "not a model";
    // The first upscaler candidate exists by name, so the processor tries to load it and logs a
    // failure, where an absent file would be logged as not found.
    fs::create_directories(dir / ai::kUpscaleFiles[0]);
    auto p = ai::build_processor(cpu_hardware(), dir, true, true, true);
    EXPECT_TRUE(log.has("AI: YOLOX-S model failed: Failed to load model "));
    EXPECT_TRUE(log.has("AI: Upscale failed on CPU: Failed to load model "));
    EXPECT_FALSE(log.has("AI: Retrying upscale model on CPU...")) << "no retry without use_gpu";
    // The segmentation model was requested too but has no file in this folder, so no operation is
    // left.
    EXPECT_TRUE(p->available_operations().empty());

    Image8 img = canvas(64, 48);
    auto detected = p->detect_objects(image(img), {});
    ASSERT_FALSE(detected.ok());
    EXPECT_EQ(detected.error().message(), "YOLOX-S model not loaded");
    // Both operations need a model that failed above. The check accepts the message of either
    // model, so it does not fix which one an operation looks at first.
    for (auto result : {p->privacy_blur(image(img), 5.0f, std::nullopt), p->smart_crop(image(img))}) {
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().message() == "YuNet face model not loaded" ||
                    result.error().message() == "YOLOX-S model not loaded")
            << result.error().message();
    }
}

TEST(AIImageProcessor, WrongShapedModelsFailTheirOperation) {
    // Each stand-in placed under the other's name: both load, neither output can be decoded.
    const fs::path dir = scratch_dir("swapped");
    copy_model(model_file(ai::ModelKind::Face), dir / model_file(ai::ModelKind::Detection));
    copy_model(model_file(ai::ModelKind::Detection), dir / model_file(ai::ModelKind::Face));
    auto p = ai::build_processor(cpu_hardware(), dir, false, false, true);
    // Loading does not compare a model's outputs with what its role needs, so both swapped files
    // give a session. The mismatch appears only when an operation runs and decodes the outputs, as
    // an error result and not as a crash.
    ASSERT_TRUE(p->yolox_session() && p->face_session());
    Image8 img = canvas(100, 80);
    auto objects = p->detect_objects(image(img), {});
    ASSERT_FALSE(objects.ok());
    EXPECT_EQ(objects.error().message(), "Unexpected YOLOX output shape [1, 6400, 1]: expected [1, N, 85]");
    auto faces = p->detect_faces(image(img), std::nullopt);
    ASSERT_FALSE(faces.ok());
    EXPECT_EQ(faces.error().message(), "Unexpected YuNet face model outputs: 1 outputs, expected at least 9");
}

TEST(AIImageProcessor, PlaceholderHasNoModels) {
    // The placeholder is obtained without a models folder or a hardware setting, yet it answers
    // the same calls as a built processor. Callers can keep using it and get an ordinary error
    // from an operation.
    auto p = AIImageProcessor::unavailable();
    EXPECT_TRUE(p->available_operations().empty());
    EXPECT_EQ(p->device_info(), (DeviceInfo{"None", "AI Models Not Available", false, "N/A"}));
    // The folder is absent, not an empty path, which tells the placeholder apart from a processor
    // whose folder merely holds no models.
    EXPECT_FALSE(p->models_dir().has_value());
    EXPECT_EQ(p->hardware_config(), (HardwareConfig{true, true, ExecutionProvider::CPU, std::nullopt, std::nullopt}));
    auto result = p->detect_objects(image(canvas(8, 8)), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "YOLOX-S model not loaded");
}

TEST(AIImageProcessor, PoisonedSessionFailsOnlyItsOwnModel) {
    // The processor is built here for this test alone, because the session stays poisoned after
    // the fault and refuses later calls.
    auto p = ai::build_processor(cpu_hardware(), models_dir(), false, false, true);
    ASSERT_TRUE(p->yolox_session() && p->face_session());
    // An exception that leaves the callback still reaches the caller, and on its way out marks the
    // session as poisoned. The text passed to with_lock is the error to use if the lock is already
    // poisoned, so it plays no part in this first call.
    EXPECT_THROW((void)p->yolox_session()->with_lock("YOLOX session lock poisoned",
                                                     [] { throw std::runtime_error("fault while holding"); }),
                 std::runtime_error);
    EXPECT_TRUE(p->yolox_session()->poisoned());
    Image8 img = canvas(120, 90);
    // Draws one face, so that the count of 1 at the end shows the face session really ran and did
    // not just return an empty list without error.
    face(img, {10, 10, 30, 30});
    auto objects = p->detect_objects(image(img), {});
    ASSERT_FALSE(objects.ok());
    EXPECT_EQ(objects.error().message(), "YOLOX session lock poisoned");
    // Smart crop relies on the object detector for its subject, so it hands on the detector's
    // error unchanged and does not fall back to the uncropped image.
    auto crop = p->smart_crop(image(img));
    ASSERT_FALSE(crop.ok());
    EXPECT_EQ(crop.error().message(), "YOLOX session lock poisoned");
    auto faces = p->detect_faces(image(img), std::nullopt);
    ASSERT_TRUE(faces.ok()) << faces.error().message();
    EXPECT_EQ(faces->size(), 1u);
}

TEST(AIImageProcessor, DirectMlConfigurationFallsBackToCpuSessions) {
    // DirectML is not in this runtime build: registration is attempted through the provider
    // API, reported as unavailable, and the session still runs on the CPU.
    SessionLogCapture log;
    // Both captures are needed: the record capture checks the level of a message, the session log
    // only its text.
    RecordCapture records;
    auto p = ai::build_processor(directml_hardware(), models_dir(), false, false, true);
    EXPECT_TRUE(p->yolox_session());
    // The settings, the device description and the acceleration line below follow the configured
    // provider. They stay at DirectML although the session itself runs on the CPU here.
    EXPECT_EQ(p->hardware_config().execution_provider, ExecutionProvider::DirectML);
    EXPECT_EQ(p->vram_budget_mb(), std::optional<uint64_t>(8192));
    EXPECT_EQ(p->device_info(), (DeviceInfo{"GPU", "Test GPU (NVIDIA)", true, "DirectML Execution Provider"}));
    EXPECT_TRUE(records.has(log::Level::Info, "AI: Attempting to configure DirectML execution provider"));
    EXPECT_TRUE(records.has(log::Level::Warn,
                            "AI: DirectML execution provider unavailable (Specified provider is not supported.)"));
    EXPECT_FALSE(records.has(log::Level::Info, "AI: Successfully configured DirectML execution provider"));
    EXPECT_TRUE(log.has("AI: Running YOLOX-S GPU warmup (640x640, triggers DirectML shader compilation)..."));
    EXPECT_TRUE(log.has("AI: *** ACCELERATION: GPU ACTIVE via DirectML on Test GPU (NVIDIA) ***"));
    EXPECT_TRUE(log.has("AI: Detected GPU VRAM budget: Some(8192) MB"));

    // An empty full pass on a GPU provider retries on a CPU session from the models folder.
    auto found = p->detect_objects(image(canvas(200, 100)), {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_TRUE(found->empty());
    EXPECT_TRUE(log.has("AI: Attempting YOLOX CPU fallback session from \"" +
                        (models_dir() / model_file(ai::ModelKind::Detection)).string() + "\""));
    EXPECT_TRUE(log.has("AI: WARNING - GPU path returned 0 detections; CPU fallback recovered 0 raw detections."
                        "                      Consider updating GPU drivers"));
}

TEST(AIImageProcessor, BuilderRecordsFollowTheConfiguredProvider) {
    struct Case {
        bool use_gpu;
        ExecutionProvider provider;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {true, ExecutionProvider::CUDA, "AI: CUDA requested but not available on this platform, using CPU"},
        {true, ExecutionProvider::CoreML, "AI: CoreML requested but not available on this platform, using CPU"},
        {false, ExecutionProvider::DirectML, nullptr},
        {true, ExecutionProvider::CPU, nullptr},
    };
    // Calls the session builder directly, without a processor, so the records come from one
    // session only. The face model serves in all the cases because the choice of provider does not
    // depend on the file.
    for (const Case& c : cases) {
        RecordCapture records;
        HardwareConfig config{true, c.use_gpu, c.provider, std::nullopt, std::nullopt};
        auto session = build_ort_session(models_dir() / model_file(ai::ModelKind::Face), config);
        ASSERT_TRUE(session.ok()) << session.error().message();
        // The line reports the configured provider even when it is not used: DirectML with
        // use_gpu=false is still logged as EP=DirectML. The unset option appears as None.
        EXPECT_TRUE(records.has(log::Level::Info, std::string("AI: Building ORT session for ") + model_file(ai::ModelKind::Face) +
                                                      " EP=" + std::string(enum_name(c.provider)) +
                                                      " use_gpu=" + (c.use_gpu ? "true" : "false") +
                                                      " threads=None"));
        if (c.warning) {
            EXPECT_TRUE(records.has(log::Level::Warn, c.warning));
        }
        // This fragment matches the "Attempting to configure DirectML" line. The DirectML row with
        // use_gpu off shows that the provider alone is not enough to start an attempt.
        EXPECT_FALSE(records.has(log::Level::Info, "configure DirectML")) << "no DirectML attempt";
    }
}

TEST(AIImageProcessor, WarmupVerdicts) {
    using P = ExecutionProvider;
    // Inputs of a warm-up verdict: the provider, the time taken and the change in video memory, if
    // it was measured. The DirectML rows show that 55 ms earns the shader note and 45 ms does not.
    // The CPU rows show that a run of 20 or 29 ms counts as fast. For a fast run the change
    // decides: 10 and -10 both confirm the GPU, so the sign is ignored, while 9 or no measurement
    // leaves the doubtful verdict.
    struct Case {
        P provider;
        uint64_t ms;
        std::optional<int64_t> change;
        const char* verdict;
    };
    const Case cases[] = {
        {P::DirectML, 55, std::nullopt, "(55ms - consistent with DirectML shader compilation)"},
        {P::DirectML, 45, std::nullopt, "(45ms)"},
        {P::CPU, 55, std::nullopt, "(55ms)"},
        {P::CPU, 20, int64_t{10}, "(20ms - fast; VRAM delta confirms GPU active)"},
        {P::CPU, 20, int64_t{-10}, "(20ms - fast; VRAM delta confirms GPU active)"},
        {P::CPU, 20, int64_t{9}, "(20ms - very fast, possible CPU fallback - check VRAM delta)"},
        {P::CPU, 29, std::nullopt, "(29ms - very fast, possible CPU fallback - check VRAM delta)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ai::warmup_verdict(c.provider, c.ms, c.change), c.verdict);
}

TEST(AIImageProcessor, UpscalerGetsOneCpuRetryOnAGpuConfiguration) {
    SessionLogCapture log;
    const fs::path dir = scratch_dir("upscale_retry");
    // Only the second candidate name is present, so the search has to go past the missing first
    // one before it can fail on this file.
    std::ofstream(dir / ai::kUpscaleFiles[1]) << "not a model";
    auto p = ai::build_processor(directml_hardware(), dir, true, false, false);
    EXPECT_FALSE(p->upscale_session());
    const std::string text = log.text();
    // The three positions are kept so that the order can be checked as well as the presence: the
    // GPU failure, then the notice of the retry, then the failure of the retry. Both attempts read
    // the same unusable file, so the retry must fail too.
    const auto failed = text.find("AI: Upscale failed on DirectML: Failed to load model ");
    const auto retry = text.find("AI: Retrying upscale model on CPU...");
    const auto fallback = text.find("AI: Upscale CPU fallback failed: Failed to load model ");
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(retry, std::string::npos);
    ASSERT_NE(fallback, std::string::npos);
    EXPECT_LT(failed, retry);
    EXPECT_LT(retry, fallback);
    EXPECT_EQ(p->hardware_config().execution_provider, ExecutionProvider::DirectML) << "the retry changes no setting";
    EXPECT_FALSE(log.has("warmup")) << "no warm-up without a session";
}

// A newcomer installs the real models by the names the README gives; those must be the
// names the processor looks for, or the dropped-in files are silently never loaded. A name
// the README lists that no model has would be a file nobody reads.
TEST(AIImageProcessor, ReadmeNamesTheModelFilesTheProcessorLoads) {
    std::ifstream in(fs::path(TARNWICK_SOURCE_DIR) / "README.md", std::ios::binary);
    ASSERT_TRUE(in) << "README.md not found";
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    // The name is searched together with its surrounding backticks, so a model file that appears
    // only as part of a longer name does not count.
    for (const ai::ModelSpec& model : ai::kModels)
        EXPECT_NE(readme.find(fmt::format("`{}`", model.file())), std::string::npos) << model.file();

    std::istringstream lines(readme);
    size_t listed = 0;
    // Now the other direction: from the README's table rows back to the models. A row counts if it
    // starts with a bar, a space and a backtick, so the name starts at index 3. For a first cell
    // holding model.onnx the closing backtick is at 13, and 13 - 3 = 10 characters are taken.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t end = line.find('`', 3);
        // Without a closing backtick the length is 0. The empty name then fails the .onnx test and
        // the row is skipped.
        const std::string name = line.substr(3, end == std::string::npos ? 0 : end - 3);
        if (!name.ends_with(".onnx")) continue;
        ++listed;
        bool known = false;
        for (const ai::ModelSpec& model : ai::kModels) known = known || model.file() == name;
        EXPECT_TRUE(known) << "README lists " << name << ", which no model is loaded from";
    }
    // Without this check a change in the table's layout would match no rows and the loop above
    // would pass without having compared anything.
    EXPECT_GT(listed, 0u) << "README's model list not found";
}

// The stand-in models are written with the published models' tensor names; the table must
// describe the same tensors, in the same order, or a real model dropped in would be read
// against the wrong description.
TEST(AIImageProcessor, ModelTableMatchesTheStandInTensors) {
    HardwareConfig config;
    config.use_gpu = false;
    config.execution_provider = ExecutionProvider::CPU;
    for (const ai::ModelSpec& model : ai::kModels) {
        SCOPED_TRACE(std::string(model.name));
        auto session = build_ort_session(models_dir() / model.file(), config);
        ASSERT_TRUE(session.ok()) << session.error().full();
        // The single input is asserted before front() is called, which is undefined on an empty
        // list.
        ASSERT_EQ((*session)->input_names().size(), 1u);
        EXPECT_EQ((*session)->input_names().front(), model.input.name);
        // Copied into a vector of strings so that it compares directly with the session's list,
        // element by element and in order.
        const std::vector<std::string> expected(model.output.names.begin(), model.output.names.end());
        EXPECT_EQ((*session)->output_names(), expected);
    }
}

// The memory budget refuses a picture whose upscale buffers exceed it before a single tile
// runs; TARNWICK_MAX_MEMORY_MB replaces the recommended budget (80% of the 8 GB here).
TEST(AIImageProcessor, MemoryBudgetRefusesAnUpscaleBeforeAnyTile) {
    SessionLogCapture log;
    // Covers the three variables this test depends on. The tile size and the load override are
    // cleared below, since values inherited from the shell could change the tiling or keep the
    // upscaler from loading.
    twk_test::ScopedEnv env{"TARNWICK_MAX_MEMORY_MB", "TARNWICK_TILE_SIZE", "TWK_AI_LOAD"};
    env.set("TARNWICK_TILE_SIZE", std::nullopt);
    env.set("TWK_AI_LOAD", std::nullopt);
    // 600x600 at x2: the x4 model runs on 300x300, 1200x1200 output, 26 MB of buffers.
    const std::vector<uint8_t> grey(size_t(600) * 600 * 3, 90);
    // The pixel vector is declared before the picture and so is destroyed after it, which keeps
    // the bytes alive for as long as the picture is used.
    const vips::VImage picture = img::from_rgb8(grey.data(), 600, 600);
    const char* refusal =
        "Image too large to upscale: 600x600 -> 1200x1200 needs 26MB of buffers, beyond the memory limit of "
        "16MB (set by TARNWICK_MAX_MEMORY_MB)";
    // A value of the variable with the budget it leads to. The picture needs 26 MB, so 16 refuses
    // it and 27 lets it run. " +27 " shows that spaces and a plus sign are accepted. "0" and
    // "16MB" are ignored with a warning and leave the recommended budget, 8192 x 0.8 = 6553.6, cut
    // to 6553.
    struct Case {
        std::optional<std::string> value;
        std::optional<uint64_t> budget;
        const char* error;  // nullptr: the upscale runs
        const char* warning;
    };
    const Case cases[] = {
        {std::nullopt, 6553, nullptr, nullptr},
        {"16", 16, refusal, nullptr},
        {" +27 ", 27, nullptr, nullptr},
        {"0", 6553, nullptr, "AI: Ignoring TARNWICK_MAX_MEMORY_MB='0'"},
        {"16MB", 6553, nullptr, "AI: Ignoring TARNWICK_MAX_MEMORY_MB='16MB'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Has to come before the build, because the budget is already fixed in the processor's
        // settings when they are checked below.
        env.set("TARNWICK_MAX_MEMORY_MB", c.value);
        RecordCapture records;
        auto p = ai::build_processor(cpu_hardware(), models_dir(), true, false, false);
        ASSERT_TRUE(p->upscale_session());
        EXPECT_EQ(p->hardware_config().max_memory_mb, c.budget);
        EXPECT_TRUE(log.has(fmt::format("mem_limit_mb=Some({}))", *c.budget)));
        if (c.warning) {
            EXPECT_TRUE(records.has(log::Level::Warn, c.warning));
        }
        // Counts progress calls. Zero on a refusal shows that the size check comes before the
        // first tile, and a count above zero on success shows that the callback is really
        // connected.
        int tiles = 0;
        auto r = p->upscale(picture, 2, nullptr, [&](uint32_t, uint32_t) { ++tiles; });
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(tiles, 0);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(img::width_of(*r), 1200u);
            EXPECT_GT(tiles, 0);
        }
    }
}
