/*
 * Describes the back end's answers key by key and turns four of them into JSON text. A description
 * names the keys in the order they are written; nested records and lists are written through the
 * descriptions of their own types. The four functions at the end pass their record to
 * channel_json, which fixes the style and the treatment of non-finite numbers in one place.
 * BatchResult is the exception among the descriptions, with hand-written handling for its per-item
 * results.
 */
#include "records/result_records.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick {

// This and the next two descriptions stand in namespace tarnwick, beside the types they describe,
// so that argument-dependent lookup on rec::Fields of the type can find them; inside desktop it
// would not look.
void tarnwick_describe(rec::Fields<DeviceInfo>& f) {
    using T = DeviceInfo;
    f.name("DeviceInfo")
        .required("device_type", &T::device_type)
        .required("device_name", &T::device_name)
        .required("supports_gpu", &T::supports_gpu)
        .required("execution_provider", &T::execution_provider);
}

void tarnwick_describe(rec::Fields<BoundingBox>& f) {
    using T = BoundingBox;
    f.name("BoundingBox")
        .required("x", &T::x)
        .required("y", &T::y)
        .required("width", &T::width)
        .required("height", &T::height);
}

// bbox becomes a nested object with its own x, y, width and height, not four keys of the
// detection.
void tarnwick_describe(rec::Fields<Detection>& f) {
    using T = Detection;
    f.name("Detection")
        .required("class_id", &T::class_id)
        .required("class_name", &T::class_name)
        .required("confidence", &T::confidence)
        .required("bbox", &T::bbox);
}

}  // namespace tarnwick

namespace tarnwick::desktop {

void tarnwick_describe(rec::Fields<ImageProbe>& f) {
    using T = ImageProbe;
    f.name("ImageProbe")
        .required("path", &T::path)
        .required("width", &T::width)
        .required("height", &T::height)
        .required("format", &T::format)
        .required("has_exif", &T::has_exif);
}

// The three counts are written as stored and are not compared with the length of results, so
// whoever fills the record has to keep them in step.
void tarnwick_describe(rec::Fields<BatchResult>& f) {
    using T = BatchResult;
    f.name("BatchResult")
        .required("total", &T::total)
        .required("successes", &T::successes)
        .required("failures", &T::failures)
        // Per-item results are only ever written.
        .custom(
            "results", rec::Sort::Required,
            [](rec::Source& src, T&) -> Status { return src.fail("per-item results cannot be read"); },
            [](rec::JsonWriter& w, const T& t) {
                // The array is opened before the loop, so an empty batch gives [] and not a
                // missing key. Failed items keep their place: with three items and the second
                // failed, there are still three elements and the second holds the error text,
                // which lets the page match results to items by position.
                w.begin_array();
                for (const auto& r : t.results) rec::Codec<Result<ConversionResult>>::write(w, r);
                w.end_array();
            },
            {},
            [](std::string& out, const T& t) { rec::debug_items(out, t.results); });
}

void tarnwick_describe(rec::Fields<ValidationResult>& f) {
    using T = ValidationResult;
    f.name("ValidationResult")
        .required("valid", &T::valid)
        .required("warnings", &T::warnings)
        .required("errors", &T::errors)
        .required("suggestions", &T::suggestions);
}

// conflict_type goes out as its text from kConflictTypeTable, such as "MissingModel", so renaming
// a table entry changes what the page receives.
void tarnwick_describe(rec::Fields<PipelineConflict>& f) {
    using T = PipelineConflict;
    f.name("PipelineConflict")
        .required("conflict_type", &T::conflict_type)
        .required("message", &T::message)
        .required("suggestion", &T::suggestion);
}

void tarnwick_describe(rec::Fields<PipelineWarning>& f) {
    using T = PipelineWarning;
    f.name("PipelineWarning").required("warning_type", &T::warning_type).required("message", &T::message);
}

void tarnwick_describe(rec::Fields<PipelineOptimization>& f) {
    using T = PipelineOptimization;
    f.name("PipelineOptimization")
        .required("description", &T::description)
        .required("time_savings_ms", &T::time_savings_ms);
}

// is_valid is written as stored and is not derived from conflicts being empty.
void tarnwick_describe(rec::Fields<PipelineValidation>& f) {
    using T = PipelineValidation;
    f.name("PipelineValidation")
        .required("is_valid", &T::is_valid)
        .required("conflicts", &T::conflicts)
        .required("warnings", &T::warnings)
        .required("optimizations", &T::optimizations)
        .required("total_estimated_time_ms", &T::total_estimated_time_ms);
}

void tarnwick_describe(rec::Fields<PipelineStage>& f) {
    using T = PipelineStage;
    f.name("PipelineStage")
        .required("stage_number", &T::stage_number)
        .required("stage_name", &T::stage_name)
        .required("operations", &T::operations)
        .required("estimated_time_ms", &T::estimated_time_ms)
        .required("requires_gpu", &T::requires_gpu)
        .optional("model_required", &T::model_required);
}

// file_progress is the only floating-point key here, so it alone is subject to the non-finite rule
// of channel_json.
void tarnwick_describe(rec::Fields<BatchProgress>& f) {
    using T = BatchProgress;
    f.name("BatchProgress")
        .required("processed", &T::processed)
        .required("total", &T::total)
        .required("successes", &T::successes)
        .required("failures", &T::failures)
        .required("current_file", &T::current_file)
        .required("stage", &T::stage)
        .required("current_tile", &T::current_tile)
        .required("total_tiles", &T::total_tiles)
        .required("file_progress", &T::file_progress);
}

namespace {
template <class T>
Result<std::string> channel_json(const T& value) {
    // WriteNull keeps one bad number from costing the whole answer: a NaN file_progress is sent as
    // null, and the other keys still arrive.
    return rec::write_json(value, rec::JsonStyle::Compact, rec::NonFinite::WriteNull);
}
}  // namespace

// channel_json is private to this source file, so these wrappers are its way out; a further result
// sent as text should go through it too, to keep the same number rule.
Result<std::string> conversion_result_to_json(const ConversionResult& r) { return channel_json(r); }
Result<std::string> batch_result_to_json(const BatchResult& r) { return channel_json(r); }
Result<std::string> scan_result_to_json(const ScanResult& r) { return channel_json(r); }
Result<std::string> batch_progress_to_json(const BatchProgress& p) { return channel_json(p); }

}  // namespace tarnwick::desktop
