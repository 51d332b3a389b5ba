/*
 * Keeps batch job templates as JSON files in one folder and offers the template commands over
 * them. A command body takes the mutex in TemplateManagerState, calls the TemplateManager through
 * the guard and puts its own text in front of the manager's message. The manager sanitises a
 * template name to get its path, and load, save and remove check the name before they touch a
 * file. Templates are read from disk on each call, so a change to a file shows at the next load or
 * list.
 */
#include "batch_template_commands.hpp"

#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/settings/settings.hpp"
#include "tarnwick/base/text.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tarnwick::desktop {
namespace {

// False for a missing path and for any other stat failure. Links are followed, so a dangling link
// counts as missing.
bool attributes_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// After sanitising, a name must still be one plain file name: the separators are gone, but
// an empty name, "." and ".." and a NUL are refused before any file is touched.
Status check_name(std::string_view name) {
    // The test is on the sanitised text: "a/b" has become "a_b" and passes, while "..", which
    // holds no replaced character, is refused.
    std::string sanitized = sanitize_template_name(name);
    if (sanitized.empty() || sanitized == "." || sanitized == ".." ||
        sanitized.find('\0') != std::string::npos)
        return Error("Invalid template name " + quote_string(name) +
                     ": a name must give a single file name");
    return {};
}

// Lets unique_ptr close the directory on every way out of list, including the early error return.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

Error lock_error(const Error& e) { return Error("Lock error: " + e.message()); }

}  // namespace

// Works byte by byte, which leaves multi-byte UTF-8 characters whole because the replaced
// characters are all ASCII. Different names can give one result: "a/b" and "a:b" both become "a_b"
// and so name the same file.
std::string sanitize_template_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return out;
}

Result<TemplateManager> TemplateManager::create(std::filesystem::path folder) {
    if (!attributes_readable(folder)) {
        // The error_code overload reports failure through ec instead of throwing, so it can be
        // returned as an Error.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return Error(os_error_text(ec.value()))
                .context("Failed to create storage directory: " + quote_path(folder));
    }
    return TemplateManager(std::move(folder));
}

std::filesystem::path TemplateManager::template_path(std::string_view name) const {
    // The suffix is added to the text, not set as an extension, so "v1.2" gives "v1.2.json" rather
    // than "v1.json".
    return folder_ / (sanitize_template_name(name) + ".json");
}

Result<BatchJobTemplate> TemplateManager::load(std::string_view name) const {
    auto path = template_path(name);
    std::string read_failed = "Failed to read template from " + quote_path(path);
    TRY(check_name(name).context(read_failed));
    auto text = read_utf8_file(path);
    if (!text.ok()) return std::move(text).error().context(read_failed);
    auto t = BatchJobTemplate::from_file_json(*text);
    if (!t.ok()) return std::move(t).error().context("Failed to deserialize template");
    return t;
}

// The file is chosen by t.name alone, so saving under a changed name writes a second file and
// leaves the first. The text is complete before atomic_write starts, so a serialisation failure
// leaves an existing file as it was.
Status TemplateManager::save(const BatchJobTemplate& t) const {
    auto path = template_path(t.name);
    std::string write_failed = "Failed to write template to " + quote_path(path);
    TRY(check_name(t.name).context(write_failed));
    auto text = template_to_file_json(t);
    if (!text.ok()) return std::move(text).error().context("Failed to serialize template");
    return atomic_write(path, *text).context(write_failed);
}

// A missing folder gives an empty list. A file that cannot be read or parsed costs only its own
// entry, but a failure to read the folder itself fails the whole call.
Result<std::vector<BatchJobTemplate>> TemplateManager::list() const {
    std::vector<BatchJobTemplate> out;
    if (!attributes_readable(folder_)) return out;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder_.c_str()));
    if (!dir)
        return Error(os_error_text(errno))
            .context("Failed to read storage directory: " + quote_path(folder_));
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* ent = readdir(dir.get());
        if (!ent) {
            if (errno != 0) return Error(os_error_text(errno)).context("Failed to read directory entry");
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == ".." || !has_json_extension(name)) continue;
        std::filesystem::path path = folder_ / std::string(name);
        auto text = read_utf8_file(path);
        if (!text.ok()) {
            std::fprintf(stderr, "Failed to read template %s: %s\n", quote_path(path).c_str(),
                         text.error().message().c_str());
            continue;
        }
        auto t = BatchJobTemplate::from_file_json(*text);
        if (!t.ok()) {
            std::fprintf(stderr, "Failed to parse template %s: %s\n", quote_path(path).c_str(),
                         t.error().message().c_str());
            continue;
        }
        out.push_back(std::move(t).value());
    }
    return out;
}

Status TemplateManager::remove(std::string_view name) const {
    auto path = template_path(name);
    std::string delete_failed = "Failed to delete template at " + quote_path(path);
    TRY(check_name(name).context(delete_failed));
    // A template that is already gone counts as deleted, so a second delete also succeeds.
    if (!attributes_readable(path)) return {};
    if (::unlink(path.c_str()) != 0) return Error(os_error_text(errno)).context(delete_failed);
    return {};
}

Result<BatchJobTemplate> TemplateManager::duplicate(std::string_view name,
                                                    std::string_view new_name) const {
    TRY_ASSIGN(BatchJobTemplate source, load(name));
    // Starts from a fresh record, so only the description and settings come from the source; its
    // run data is left behind.
    BatchJobTemplate copy;
    copy.name = std::string(new_name);
    copy.description = std::move(source.description);
    copy.settings = std::move(source.settings);
    copy.created = UtcDateTime::now();
    TRY(save(copy));
    return copy;
}

Result<TemplateManagerState> TemplateManagerState::create_default() {
    // Relative to the working folder, and kept only when app_data_dir gives no per-user folder.
    std::filesystem::path folder = "batch_templates";
    if (auto base = app_data_dir()) folder = *base / "batch_templates";
    auto manager = TemplateManager::create(folder);
    if (!manager.ok()) return std::move(manager).error().context("Failed to initialize template manager");
    return TemplateManagerState(std::move(manager).value());
}

// Builds a new record stamped with the present time before taking the lock. Saving over an
// existing name therefore replaces its creation time and run data too; update_batch_template is
// the one that writes a record as given.
Result<BatchJobTemplate> save_batch_template(const TemplateManagerState& state, std::string name,
                                             std::string description, nlohmann::json settings) {
    BatchJobTemplate t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.settings = std::move(settings);
    t.created = UtcDateTime::now();
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    Status saved = (*guard)->save(t);
    if (!saved.ok()) return Error("Failed to save template: " + saved.error().message());
    return t;
}

Result<BatchJobTemplate> load_batch_template(const TemplateManagerState& state, std::string_view name) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto t = (*guard)->load(name);
    if (!t.ok()) return Error("Failed to load template: " + t.error().message());
    return t;
}

Result<std::vector<BatchJobTemplate>> list_batch_templates(const TemplateManagerState& state) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto list = (*guard)->list();
    if (!list.ok()) return Error("Failed to list templates: " + list.error().message());
    return list;
}

Status delete_batch_template(const TemplateManagerState& state, std::string_view name) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    Status s = (*guard)->remove(name);
    if (!s.ok()) return Error("Failed to delete template: " + s.error().message());
    return {};
}

Status update_batch_template(const TemplateManagerState& state, const BatchJobTemplate& t) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    Status s = (*guard)->save(t);
    if (!s.ok()) return Error("Failed to update template: " + s.error().message());
    return {};
}

Result<BatchJobTemplate> duplicate_batch_template(const TemplateManagerState& state,
                                                  std::string_view original_name,
                                                  std::string_view new_name) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto t = (*guard)->duplicate(original_name, new_name);
    if (!t.ok()) return Error("Failed to duplicate template: " + t.error().message());
    return t;
}

// Load and save happen under one lock, so two runs recorded at once through this state cannot both
// start from the same count. It calls the manager rather than load_batch_template, which would
// lock the same mutex again.
Result<BatchJobTemplate> record_template_run(const TemplateManagerState& state, std::string_view name) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto loaded = (*guard)->load(name);
    if (!loaded.ok()) return Error("Failed to load template: " + loaded.error().message());
    BatchJobTemplate t = std::move(loaded).value();
    t.last_run = UtcDateTime::now();
    if (t.run_count < UINT32_MAX) t.run_count += 1;  // never wraps back to 0
    Status s = (*guard)->save(t);
    if (!s.ok()) return Error("Failed to update template: " + s.error().message());
    return t;
}

}  // namespace tarnwick::desktop
