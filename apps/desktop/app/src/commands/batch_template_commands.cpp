/*
 * Stores batch job templates through a JsonFileStore and runs the template commands over it.
 * template_store_config supplies the rule that turns names into file stems and the wording of the
 * failures; TemplateManager forwards to the store and adds the reporting of unreadable files and
 * the making of duplicates. The command bodies share one manager behind the mutex in
 * TemplateManagerState: they lock, call the manager, then put the command's text before the
 * message of a store error.
 */
#include "commands/batch_template_commands.hpp"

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

// After sanitising, a name must still be one plain file name: the separators are gone, but
// an empty name, "." and ".." and a NUL are refused before any file is touched.
JsonFileStoreConfig template_store_config() {
    // The texts with {} have a slot for the name or path concerned; the parse and serialise texts
    // have none.
    JsonFileStoreConfig c;
    // The store gets the sanitiser itself, so there is one naming rule for all its files.
    c.stem = sanitize_template_name;
    c.invalid_name = "Invalid template name {}: a name must give a single file name";
    c.create_failed = "Failed to create storage directory: {}";
    c.list_failed = "Failed to read storage directory: {}";
    c.read_failed = "Failed to read template from {}";
    c.parse_failed = "Failed to deserialize template";
    c.serialize_failed = "Failed to serialize template";
    c.write_failed = "Failed to write template to {}";
    c.delete_failed = "Failed to delete template at {}";
    return c;
}

// Keeps a failed lock apart from a store failure: its text begins with "Lock error: " and carries
// no command text.
Error lock_error(const Error& e) { return Error("Lock error: " + e.message()); }

}  // namespace

// Nine ASCII characters are replaced, one for one, so the length stays the same: "a:b?" becomes
// "a_b_". Spaces, dots and non-ASCII bytes pass through.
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
    TRY_ASSIGN(auto store, JsonFileStore<BatchJobTemplate>::create(std::move(folder), template_store_config()));
    return TemplateManager(std::move(store));
}

std::filesystem::path TemplateManager::template_path(std::string_view name) const { return store_.path_of(name); }

Result<BatchJobTemplate> TemplateManager::load(std::string_view name) const { return store_.load(name); }

Status TemplateManager::save(const BatchJobTemplate& t) const {
    TRY(store_.save(t.name, t));
    return {};
}

Result<std::vector<BatchJobTemplate>> TemplateManager::list() const {
    TRY_ASSIGN(JsonFileListing<BatchJobTemplate> listing, store_.list());
    // Files that failed come back beside the good records, each with the stage it failed at, so
    // they are printed and the call still succeeds.
    for (const JsonFileError& e : listing.errors)
        std::fprintf(stderr, "Failed to %s template %s: %s\n", e.stage == JsonFileError::Stage::Read ? "read" : "parse",
                     quote_path(e.path).c_str(), e.cause.message().c_str());
    // A member of a local is not moved implicitly; without std::move the vector would be copied.
    return std::move(listing.records);
}

Status TemplateManager::remove(std::string_view name) const {
    TRY(store_.remove(name));
    return {};
}

Result<BatchJobTemplate> TemplateManager::duplicate(std::string_view name,
                                                    std::string_view new_name) const {
    // Loading first means that a missing or unreadable source ends the call before anything is
    // written.
    TRY_ASSIGN(BatchJobTemplate source, load(name));
    BatchJobTemplate copy;
    copy.name = std::string(new_name);
    copy.description = std::move(source.description);
    copy.settings = std::move(source.settings);
    copy.created = UtcDateTime::now();
    TRY(save(copy));
    return copy;
}

Result<TemplateManagerState> TemplateManagerState::create_default() {
    std::filesystem::path folder = "batch_templates";
    if (auto base = app_data_dir()) folder = *base / "batch_templates";
    auto manager = TemplateManager::create(folder);
    if (!manager.ok()) return std::move(manager).error().context("Failed to initialize template manager");
    return TemplateManagerState(std::move(manager).value());
}

// The record is finished before the lock is taken, so the mutex is not held while it is built. Its
// creation time is new even when a template of that name already exists.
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

// Passes the record on as given, dates and run count included, and makes no check of its own that
// a template of that name exists.
Status update_batch_template(const TemplateManagerState& state, const BatchJobTemplate& t) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    Status s = (*guard)->save(t);
    if (!s.ok()) return Error("Failed to update template: " + s.error().message());
    return {};
}

// duplicate reads and writes under this one lock, so no other command on the same state can change
// the source in between.
Result<BatchJobTemplate> duplicate_batch_template(const TemplateManagerState& state,
                                                  std::string_view original_name,
                                                  std::string_view new_name) {
    auto guard = state.mutex().lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto t = (*guard)->duplicate(original_name, new_name);
    if (!t.ok()) return Error("Failed to duplicate template: " + t.error().message());
    return t;
}

// Holds the lock from load to save so that no count is lost between two runs: from 4, two calls
// give 5 and then 6. The updated record is returned only once it has been saved.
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
