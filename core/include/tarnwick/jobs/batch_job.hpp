#pragma once
// Saved batch jobs: the job record with its settings and file filters, the text of a job
// file (one writer and one reader, shared by both programs), and the job store that keeps
// one file per job in the jobs folder.

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/jobs/job_scan.hpp"
#include "tarnwick/jobs/json_file_store.hpp"
#include "tarnwick/record/fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Reader defaults that other records share.
inline std::string default_none_string() { return "none"; }
inline std::string default_job_watermark_position() { return std::string(kDefaultWatermarkPosition); }

// Conversion settings of a job. A value-initialised record holds the values of a fresh job
// (note: `max_width` 1600 here, while a job file without the key reads it as absent).
struct JobSettings {
    std::string target_format = "webp";
    std::uint8_t quality = kDefaultQuality;
    std::optional<std::uint32_t> max_width = 1600;
    std::optional<std::uint32_t> max_height;
    bool preserve_exif = false;
    bool auto_rotate = true;
    bool overwrite_existing = false;
    TransparencyMode transparency_mode = TransparencyMode::preserve();
    std::optional<WatermarkConfig> watermark;
    bool watermark_enabled = false;
    std::string watermark_path;
    std::string watermark_position = default_job_watermark_position();
    std::uint8_t watermark_opacity = kPresetWatermarkOpacity;
    std::uint8_t watermark_scale = kPresetWatermarkScale;
    std::string ai_preset_mode = default_none_string();
    bool ai_upscale_enabled = false;
    std::uint8_t ai_upscale_factor = kDefaultUpscaleFactor;
    std::string ai_background_effect = default_none_string();  // "blur", "remove", else none
    float ai_blur_strength = kDefaultBackgroundBlurStrength;
    bool ai_smart_crop = false;
    bool ai_privacy_blur = false;
    float ai_privacy_blur_strength = kDefaultPrivacyBlurStrength;
    std::optional<float> ai_face_confidence;
    std::optional<float> ai_background_removal_threshold;
    bool filter_by_objects = false;
    std::vector<std::string> selected_object_classes;
    bool generate_thumbnails = false;
    std::uint32_t thumbnail_max_width = kDefaultBatchThumbnailSize;
    std::uint32_t thumbnail_max_height = kDefaultBatchThumbnailSize;
    bool enable_target_resize = false;
    std::optional<std::uint32_t> target_resize_width;

    bool operator==(const JobSettings&) const = default;
};
// Keys in file order; `watermark` and `target_resize_width` are left out when absent.
void tarnwick_describe(rec::Fields<JobSettings>& f);

struct BatchJob {
    std::string id;  // a UUID v4 for jobs made here; names the job's file
    std::string name;
    std::string input_directory;
    std::string output_directory;
    JobSettings settings;
    FileFilters filters;
    std::string created_at;     // UTC, RFC 3339, "+00:00"
    std::string last_modified;  // same form; the store orders jobs by this text

    // A new job: a fresh UUID v4 id, both times now, fresh settings and filters.
    static BatchJob create(std::string name, std::string input_directory,
                           std::string output_directory);
    // Sets `last_modified` to now.
    void touch();

    bool operator==(const BatchJob&) const = default;
};
void tarnwick_describe(rec::Fields<BatchJob>& f);

// A fresh UUID version 4 as 36 lower-case characters.
std::string new_uuid_v4();
// The current UTC time as a job file writes it.
std::string job_timestamp_now();

// The text of a job file: pretty JSON, two spaces per level, no final line break;
// `watermark` and `target_resize_width` are left out when absent. Fails only for a value
// that has no JSON form (a text that is not UTF-8, a float that is not finite).
Result<std::string> batch_job_to_file_json(const BatchJob& job);
// Reads the text of a job file. The error names the problem and where it was found.
Result<BatchJob> batch_job_from_file_json(std::string_view text);

// The desktop channel's forms: compact text (same keys and left-out keys as the file), and
// the records read from a parsed argument value (messages without positions).
Result<std::string> batch_job_to_json(const BatchJob& job);
Result<std::string> batch_job_list_to_json(const std::vector<BatchJob>& jobs);
Result<BatchJob> batch_job_from_value(const nlohmann::json& value);
Result<FileFilters> file_filters_from_value(const nlohmann::json& value);

// The jobs folder: `jobs_dir` when set, else "batch_jobs" in the per-user folder, else the
// relative "Tarnwick/batch_jobs".
std::filesystem::path jobs_folder(const std::optional<std::string>& jobs_dir);

// The job store: one "<id>.json" per job in one folder (a JsonFileStore configured for
// jobs). Holds nothing but the folder; every operation goes to the file system.
class BatchJobManager {
public:
    // Opens the store, creating the folder (with its parents) when it is missing.
    static Result<BatchJobManager> create(std::filesystem::path folder);

    // Writes the job's file atomically. Does not renew `last_modified`.
    Status save_job(const BatchJob& job) const;
    Result<BatchJob> load_job(std::string_view id) const;
    // Every readable job file, newest `last_modified` first; unreadable files are skipped
    // with an error event.
    Result<std::vector<BatchJob>> list_jobs() const;
    // Removes the job's file; an absent job is not an error.
    Status delete_job(std::string_view id) const;
    // The folder scan of a job's input folder (does not touch the jobs folder).
    Result<ScanResult> scan_job_directory(std::string_view folder, const FileFilters& filters,
                                          const std::optional<std::string>& leave_out = std::nullopt) const;

    const std::filesystem::path& folder() const { return store_.folder(); }

private:
    explicit BatchJobManager(JsonFileStore<BatchJob> store) : store_(std::move(store)) {}
    JsonFileStore<BatchJob> store_;
};

}  // namespace tarnwick
