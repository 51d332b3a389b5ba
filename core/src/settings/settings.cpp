/*
 * Loads and saves the application settings as JSON, with the tarnwick_describe overloads pairing
 * each field name with its struct member for the rec reader and writer. A load tries the per-user
 * path, then a file in the working directory, then built-in defaults. A save turns the settings
 * into text, writes it to a temporary file beside the target, syncs that file and renames it over
 * the target, all under one process-wide lock. Progress goes to stderr, and errors travel back
 * with context naming the step that failed.
 */
#include "tarnwick/settings/settings.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"

#include "tarnwick/base/text.hpp"
#include "tarnwick/record/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {
namespace fs = std::filesystem;

std::optional<fs::path> settings_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

// ---------------------------------------------------------------------------------------------
// The record

void tarnwick_describe(rec::Fields<ThumbnailSettings>& f) {
    using T = ThumbnailSettings;
    f.name("ThumbnailSettings")
        .defaulted("size", &T::size)
        .defaulted("crop_mode", &T::crop_mode)
        .defaulted("fill_color", &T::fill_color)
        .defaulted("detect_objects", &T::detect_objects)
        .defaulted("focus_on", &T::focus_on)
        .defaulted("confidence", &T::confidence)
        .defaulted("require_focus", &T::require_focus);
}

void tarnwick_describe(rec::Fields<WatermarkSettings>& f) {
    using T = WatermarkSettings;
    f.name("WatermarkSettings")
        .defaulted("enabled", &T::enabled)
        .defaulted("image_path", &T::image_path)
        .defaulted("position", &T::position)
        .defaulted("opacity", &T::opacity)
        .defaulted("scale", &T::scale);
}

void tarnwick_describe(rec::Fields<OutputSettings>& f) {
    using T = OutputSettings;
    f.name("OutputSettings")
        .defaulted("format", &T::format)
        .defaulted("quality", &T::quality)
        .defaulted("preserve_exif", &T::preserve_exif)
        .defaulted("custom_output_dir", &T::custom_output_dir)
        .defaulted("use_custom_output_dir", &T::use_custom_output_dir);
}

void tarnwick_describe(rec::Fields<AiSettings>& f) {
    using T = AiSettings;
    f.name("AiSettings")
        .defaulted("enabled", &T::enabled)
        .defaulted("upscale_factor", &T::upscale_factor)
        .defaulted("blur_background", &T::blur_background)
        .defaulted("blur_strength", &T::blur_strength)
        .defaulted("remove_background", &T::remove_background)
        .defaulted("background_removal_threshold", &T::background_removal_threshold)
        .defaulted("privacy_blur", &T::privacy_blur)
        .defaulted("privacy_blur_strength", &T::privacy_blur_strength)
        .defaulted("face_confidence", &T::face_confidence)
        .defaulted("smart_crop", &T::smart_crop)
        .defaulted("detection_confidence", &T::detection_confidence)
        .defaulted("detection_overlap_tolerance", &T::detection_overlap_tolerance)
        .defaulted("detection_mirror_scan", &T::detection_mirror_scan)
        .defaulted("detection_large_image_scan", &T::detection_large_image_scan);
}

// The root record: parse_settings_json and settings_to_json pass this type to rec.
void tarnwick_describe(rec::Fields<TarnwickSettings>& f) {
    using T = TarnwickSettings;
    f.name("TarnwickSettings")
        .defaulted("thumbnail", &T::thumbnail)
        .defaulted("watermark", &T::watermark)
        .defaulted("output", &T::output)
        .defaulted("ai", &T::ai)
        .defaulted("jobs_dir", &T::jobs_dir)
        .defaulted("target_cli_os", &T::target_cli_os)
        .defaulted("has_seen_onboarding", &T::has_seen_onboarding);
}

// The defaults live in the struct itself, so a first start and the fallback in
// load_settings_or_default give the same values.
TarnwickSettings default_settings() { return TarnwickSettings{}; }

Result<TarnwickSettings> parse_settings_json(std::string_view text) { return rec::read_json<TarnwickSettings>(text); }

Result<std::string> settings_to_json(const TarnwickSettings& settings) {
    return rec::write_json(settings, rec::JsonStyle::Pretty);
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

// The line is built in full and handed over in a single fwrite, so messages from two threads do
// not mix within a line.
void say(const std::string& line) {
    const std::string text = "[Settings] " + display_text(line) + "\n";  // a path cannot split the line
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

Error os_error(int err) { return Error(os_error_text(err)); }

// Succeeds only once the data is written, synced and closed. On a failure after the open the
// partial file stays behind, and the unlink of the next save removes it.
Status write_all_synced(const fs::path& path, const std::string& text) {
    // A leftover from an interrupted save (or anything planted there) is removed, never
    // written through: the file is created afresh and a link at that name is not followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return os_error(errno);
    // O_EXCL makes this fail if something still holds the name, such as a directory that unlink
    // refused with EISDIR or EPERM. The umask narrows the 0666 mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    size_t done = 0;
    while (done < text.size()) {
        // A write may take fewer bytes than asked. If the first call takes 4096 of 5000, done
        // becomes 4096 and the next call asks for the remaining 904.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // An interrupted call wrote nothing, so it is repeated from the same offset.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the caller renames the file; otherwise a crash could
    // leave the final name on an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return os_error(err);
    }
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (::close(fd) != 0) return os_error(errno);
    return {};
}


// One lock serves every path. It orders saves within this process only; the local static is
// constructed on first use, which C++ makes thread-safe.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// A file that cannot be read or parsed gives an error, not defaults, so the caller decides what to
// do about it.
Result<TarnwickSettings> read_settings_file(const fs::path& path) {
    say("Reading settings from: " + path.string());
    auto text = read_utf8_file(path);
    if (!text.ok()) return std::move(text).error().context("Failed to read settings file: " + path.string());
    auto settings = parse_settings_json(*text);
    if (!settings.ok()) return std::move(settings).error().context("Failed to parse settings file: " + path.string());
    say(std::string("Loaded settings - has_seen_onboarding = ") + (settings->has_seen_onboarding ? "true" : "false"));
    return settings;
}

// The first file that exists decides the result: if the one at the default location is broken, its
// error is returned and the local file is not tried.
Result<TarnwickSettings> load_settings() {
    if (auto path = settings_path()) {
        say("Checking for settings at: " + path->string());
        // With an error code, a failed check does not throw but reads as "does not exist", and the
        // search moves on.
        std::error_code ec;
        if (fs::exists(*path, ec)) {
            say("Found settings file, loading...");
            return read_settings_file(*path);
        }
        say("Settings file does not exist at default location");
    }
    // A relative name, so it is looked up in the current working directory.
    const fs::path local = "tarnwick-settings.json";
    std::error_code ec;
    if (fs::exists(local, ec)) {
        say("Found local settings file, loading...");
        return read_settings_file(local);
    }
    say("No settings file found - creating new installation defaults");
    return default_settings();
}

// Drops the load error. Callers that must tell a broken file from a missing one need
// load_settings.
TarnwickSettings load_settings_or_default() {
    auto loaded = load_settings();
    return loaded.ok() ? std::move(loaded).value() : default_settings();
}

Status save_settings(const TarnwickSettings& settings) {
    auto path = settings_path();
    if (!path) return Error("Failed to determine config directory");
    say("Saving settings to: " + path->string());
    say(std::string("has_seen_onboarding = ") + (settings.has_seen_onboarding ? "true" : "false"));
    return save_settings_to(settings, *path);
}

// The lock is held from here through the rename because two saves to one path use the same
// temporary name. The mutex is not recursive, so nothing called below may save settings again.
Status save_settings_to(const TarnwickSettings& settings, const fs::path& path) {
    std::lock_guard lock(save_mutex());
    say("save_to called for: " + path.string());
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to create.
    if (!parent.empty()) {
        say("Ensuring parent directory exists: " + parent.string());
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return os_error(ec.value()).context("Failed to create config directory: " + parent.string());
    }
    say("Serializing settings to JSON...");
    // Serialized before any file is touched, so a failure here leaves the existing settings as
    // they were.
    auto text = settings_to_json(settings);
    if (!text.ok()) return std::move(text).error().context("Failed to serialize settings");
    say("Writing " + std::to_string(text->size()) + " bytes atomically to: " + path.string());

    fs::path tmp = path;
    // Turns "settings.json" into "settings.json.tmp" in the same folder, which keeps the rename
    // within one directory.
    tmp.replace_extension("json.tmp");
    if (auto st = write_all_synced(tmp, *text); !st.ok())
        return std::move(st).error().context("Failed to write temp settings file: " + tmp.string());
    // The rename replaces the target in one step, so a reader sees either the old or the new file.
    // After it the save counts as done: the result of the folder sync is ignored.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return os_error(errno).context("Failed to rename temp file to: " + path.string());
    (void)sync_folder(parent);
    say("Settings saved successfully to: " + path.string());
    return {};
}

}  // namespace tarnwick
