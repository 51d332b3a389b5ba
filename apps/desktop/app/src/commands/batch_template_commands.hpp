#pragma once
// The desktop program's template store (one pretty JSON file per template) and the bodies
// of the seven template commands.

#include "records/batch_job_template.hpp"

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/jobs/json_file_store.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop {

// Every character of these becomes "_" in a template's file name.
std::string sanitize_template_name(std::string_view name);

// The template store: a JsonFileStore whose file names are the sanitised template names.
class TemplateManager {
public:
    TemplateManager() = default;
    // Opens the store, creating the folder (with its parents) when it is missing.
    static Result<TemplateManager> create(std::filesystem::path folder);

    // folder / (sanitised name + ".json").
    std::filesystem::path template_path(std::string_view name) const;

    Result<BatchJobTemplate> load(std::string_view name) const;
    // Replaces the file named after the template's own name, atomically.
    Status save(const BatchJobTemplate& t) const;
    // Every readable template, in the folder's order; unreadable files are reported on
    // standard error and skipped.
    Result<std::vector<BatchJobTemplate>> list() const;
    // An absent template is not an error.
    Status remove(std::string_view name) const;  // the store's "delete"
    // A copy under the new name: fresh `created`, no `last_run`, `run_count` 0.
    Result<BatchJobTemplate> duplicate(std::string_view name, std::string_view new_name) const;

    const std::filesystem::path& folder() const { return store_.folder(); }

private:
    explicit TemplateManager(JsonFileStore<BatchJobTemplate> store) : store_(std::move(store)) {}
    JsonFileStore<BatchJobTemplate> store_;
};

// The template store shared by every template command: one mutex around one manager.
class TemplateManagerState {
public:
    explicit TemplateManagerState(TemplateManager manager)
        : inner_(std::make_shared<PoisonMutex<TemplateManager>>(std::move(manager))) {}

    // Start-up: "batch_templates" in the per-user folder (else relative to the working
    // folder). On failure the program cannot start: the error's text begins
    // "Failed to initialize template manager: ".
    static Result<TemplateManagerState> create_default();

    PoisonMutex<TemplateManager>& mutex() const { return *inner_; }

private:
    std::shared_ptr<PoisonMutex<TemplateManager>> inner_;
};

// Command bodies. Each error is the command's text with the store's top message.
Result<BatchJobTemplate> save_batch_template(const TemplateManagerState& state, std::string name,
                                             std::string description, nlohmann::json settings);
Result<BatchJobTemplate> load_batch_template(const TemplateManagerState& state, std::string_view name);
Result<std::vector<BatchJobTemplate>> list_batch_templates(const TemplateManagerState& state);
Status delete_batch_template(const TemplateManagerState& state, std::string_view name);
Status update_batch_template(const TemplateManagerState& state, const BatchJobTemplate& t);
Result<BatchJobTemplate> duplicate_batch_template(const TemplateManagerState& state,
                                                  std::string_view original_name,
                                                  std::string_view new_name);
Result<BatchJobTemplate> record_template_run(const TemplateManagerState& state, std::string_view name);

}  // namespace tarnwick::desktop
