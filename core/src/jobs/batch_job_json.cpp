// The JSON forms of a saved batch job: the job file (pretty) and the desktop channel
// (compact, and read from a parsed tree). One description serves both programs.

#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/record/record.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {

// Descriptions of the job records, keys in file order.

void tarnwick_describe(rec::Fields<FileFilters>& f) {
    // Both keys without a default must be present, even for a filter that does not look into
    // subfolders.
    f.name("FileFilters");
    f.required("extensions", &FileFilters::extensions);
    f.required("include_subdirectories", &FileFilters::include_subdirectories);
    // A missing size bound is read as absent, and the scan then skips that comparison; the two
    // bounds are independent, so either may be given alone.
    f.optional("min_file_size_kb", &FileFilters::min_file_size_kb);
    f.optional("max_file_size_kb", &FileFilters::max_file_size_kb);
}

// The kind of each key decides what an incomplete file does: a missing required key fails the
// read, a missing optional one is absent, and a missing defaulted one takes its declared value. A
// key added later has to be optional or defaulted, or job files saved before it could no longer be
// read. The order of the calls is the order of the keys, and also the positions in the array form,
// so inserting a key in the middle shifts the ones after it.
void tarnwick_describe(rec::Fields<JobSettings>& f) {
    using S = JobSettings;
    f.name("JobSettings");
    f.required("target_format", &S::target_format);
    f.required("quality", &S::quality);
    f.optional("max_width", &S::max_width);  // absent, although a fresh job has 1600
    f.optional("max_height", &S::max_height);
    f.required("preserve_exif", &S::preserve_exif);
    f.required("auto_rotate", &S::auto_rotate);  // required, although a fresh job has true
    f.required("overwrite_existing", &S::overwrite_existing);
    f.defaulted("transparency_mode", &S::transparency_mode);
    // Without a watermark the key is not written at all, and reading such a file gives an absent
    // watermark again, so the round trip holds.
    f.optional("watermark", &S::watermark).left_out_when_absent(&S::watermark);
    f.defaulted("watermark_enabled", &S::watermark_enabled);
    f.defaulted("watermark_path", &S::watermark_path);
    f.defaulted("watermark_position", &S::watermark_position);
    f.defaulted("watermark_opacity", &S::watermark_opacity);
    f.defaulted("watermark_scale", &S::watermark_scale);
    f.defaulted("ai_preset_mode", &S::ai_preset_mode);
    f.defaulted("ai_upscale_enabled", &S::ai_upscale_enabled);
    f.defaulted("ai_upscale_factor", &S::ai_upscale_factor);
    f.defaulted("ai_background_effect", &S::ai_background_effect);
    f.defaulted("ai_blur_strength", &S::ai_blur_strength);
    f.defaulted("ai_smart_crop", &S::ai_smart_crop);
    f.defaulted("ai_privacy_blur", &S::ai_privacy_blur);
    f.defaulted("ai_privacy_blur_strength", &S::ai_privacy_blur_strength);
    // These two have a declared value for a missing key (absent), so a short array form
    // may leave them out, unlike the merely optional keys.
    f.defaulted("ai_face_confidence", &S::ai_face_confidence);
    f.defaulted("ai_background_removal_threshold", &S::ai_background_removal_threshold);
    f.defaulted("filter_by_objects", &S::filter_by_objects);
    f.defaulted("selected_object_classes", &S::selected_object_classes);
    f.defaulted("generate_thumbnails", &S::generate_thumbnails);
    f.defaulted("thumbnail_max_width", &S::thumbnail_max_width);
    f.defaulted("thumbnail_max_height", &S::thumbnail_max_height);
    f.defaulted("enable_target_resize", &S::enable_target_resize);
    // Handled like watermark: the key is left out of the output when there is no width, and its
    // absence is accepted on reading.
    f.optional("target_resize_width", &S::target_resize_width).left_out_when_absent(&S::target_resize_width);
}

void tarnwick_describe(rec::Fields<BatchJob>& f) {
    f.name("BatchJob");
    f.required("id", &BatchJob::id);
    f.required("name", &BatchJob::name);
    f.required("input_directory", &BatchJob::input_directory);
    f.required("output_directory", &BatchJob::output_directory);
    // Settings and filters are nested records read through their own descriptions above, so a
    // required key missing inside either one fails the whole job.
    f.required("settings", &BatchJob::settings);
    f.required("filters", &BatchJob::filters);
    f.required("created_at", &BatchJob::created_at);
    f.required("last_modified", &BatchJob::last_modified);
}

void tarnwick_describe(rec::Fields<FileEntry>& f) {
    f.name("FileEntry");
    // The scan fills this with a lossy UTF-8 form of the path, so for a name that is not valid
    // UTF-8 the text differs from the bytes on disk.
    f.required("path", &FileEntry::path);
    f.required("file_name", &FileEntry::file_name);
    f.required("size_bytes", &FileEntry::size_bytes);
    f.required("modified", &FileEntry::modified);
}

void tarnwick_describe(rec::Fields<ScanResult>& f) {
    f.name("ScanResult");
    f.required("files", &ScanResult::files);
    // The scan counts each regular file it meets here and in total_size_bytes, before the filters;
    // filtered_count is the length of files. With 10 files met and 3 passing, these are 10 and 3.
    f.required("total_count", &ScanResult::total_count);
    f.required("total_size_bytes", &ScanResult::total_size_bytes);
    f.required("filtered_count", &ScanResult::filtered_count);
}

Result<std::string> scan_result_to_json(const ScanResult& result) {
    return rec::write_json(result, rec::JsonStyle::Compact);
}

// Uses the same description as batch_job_to_json, so a key changed there changes in both the saved
// file and the compact form.
Result<std::string> batch_job_to_file_json(const BatchJob& job) {
    return rec::write_json(job, rec::JsonStyle::Pretty);
}

// Counterpart of batch_job_to_file_json. The key rules above apply, so text that is valid JSON can
// still be refused for a missing required key.
Result<BatchJob> batch_job_from_file_json(std::string_view text) {
    return rec::read_json<BatchJob>(text);
}

Result<std::string> batch_job_to_json(const BatchJob& job) {
    return rec::write_json(job, rec::JsonStyle::Compact);
}

Result<std::string> batch_job_list_to_json(const std::vector<BatchJob>& jobs) {
    return rec::write_json(jobs, rec::JsonStyle::Compact);
}

// Takes a tree that is already parsed, so the job need not be turned back into text first; the
// same required and defaulted keys apply as for a job file.
Result<BatchJob> batch_job_from_value(const nlohmann::json& value) {
    return rec::read_json_tree<BatchJob>(value);
}

// Reads filters on their own, for callers that have no whole job around them.
Result<FileFilters> file_filters_from_value(const nlohmann::json& value) {
    return rec::read_json_tree<FileFilters>(value);
}

}  // namespace tarnwick
