#pragma once
// One folder of named JSON files, one record per file "<stem>.json": load, save atomically,
// list (with the files that could not be read or parsed), remove. The saved-job store and
// the desktop template store are two configurations of it; a configuration says how a
// record's name becomes a file stem and what each failing operation is called.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {

struct JsonFileStoreConfig {
    // The file stem for a name (identity when empty). A stem that is not one plain file
    // name (is_plain_file_name) refuses the name before any file is touched.
    std::function<std::string(std::string_view name)> stem;
    // The refusal's text; "{}" stands for the name in its quoted form.
    std::string invalid_name;
    // The message put over a failure of each operation. "{}" (where present) stands for the
    // quoted path: of the folder in create_failed and list_failed, else of the file.
    std::string create_failed;
    std::string list_failed;  // empty: listing errors go out as they are
    std::string read_failed;
    std::string parse_failed;
    std::string serialize_failed;
    std::string write_failed;
    std::string delete_failed;
};

// The part of the store that knows files and texts but not the record type.
class JsonFileFolder {
public:
    JsonFileFolder() = default;
    // Opens the folder, creating it (with its parents) when it is missing.
    static Result<JsonFileFolder> create(std::filesystem::path folder, JsonFileStoreConfig config);

    std::string stem_of(std::string_view name) const;
    // folder / (stem + ".json"); no check.
    std::filesystem::path path_of(std::string_view name) const;
    // path_of after the name check; the refusal has `operation` (with "{}" the file's
    // quoted path) over it.
    Result<std::filesystem::path> checked_path(std::string_view name, const std::string& operation) const;

    // The whole file as UTF-8 text (state-file cap), read_failed over any failure.
    Result<std::string> read_text(const std::filesystem::path& path) const;
    // Writes atomically; write_failed over a failure.
    Status write_text(const std::filesystem::path& path, const std::string& text) const;
    // Removes the named file (a link loses only the link): true when there was one; an
    // absent file is not an error.
    Result<bool> remove(std::string_view name) const;
    // The ".json" files, in the order the system lists them; none when the folder is gone.
    Result<std::vector<std::filesystem::path>> json_files() const;

    // Runs `work(i)` for every i below `count`, in parallel.
    static void for_each_index(size_t count, const std::function<void(size_t)>& work);

    const std::filesystem::path& folder() const { return folder_; }
    const JsonFileStoreConfig& config() const { return config_; }
    // The operation's message with "{}" replaced by the quoted `path`.
    std::string message(const std::string& operation, const std::filesystem::path& path) const;

private:
    JsonFileFolder(std::filesystem::path folder, JsonFileStoreConfig config)
        : folder_(std::move(folder)), config_(std::move(config)) {}
    std::filesystem::path folder_;
    JsonFileStoreConfig config_;
};

// A file that list() could not take, and why: its text could not be read, or did not parse.
struct JsonFileError {
    enum class Stage { Read, Parse };
    std::filesystem::path path;
    Stage stage;
    Error cause;  // the reader's or the parser's own error, without the store's message
};

template <class T>
struct JsonFileListing {
    std::vector<T> records;           // in the order the system lists the files
    std::vector<JsonFileError> errors;  // likewise
};

// The store of records T (described records: pretty JSON files, read strictly).
template <class T>
class JsonFileStore {
public:
    JsonFileStore() = default;
    explicit JsonFileStore(JsonFileFolder folder) : folder_(std::move(folder)) {}

    static Result<JsonFileStore> create(std::filesystem::path folder, JsonFileStoreConfig config) {
        TRY_ASSIGN(JsonFileFolder opened, JsonFileFolder::create(std::move(folder), std::move(config)));
        return JsonFileStore(std::move(opened));
    }

    Result<T> load(std::string_view name) const {
        const auto& c = folder_.config();
        TRY_ASSIGN(const std::filesystem::path path, folder_.checked_path(name, c.read_failed));
        return load_file(path);
    }

    // The path written.
    Result<std::filesystem::path> save(std::string_view name, const T& record) const {
        const auto& c = folder_.config();
        TRY_ASSIGN(std::filesystem::path path, folder_.checked_path(name, c.write_failed));
        auto text = rec::write_json(record, rec::JsonStyle::Pretty);
        if (!text.ok()) return std::move(text).error().context(folder_.message(c.serialize_failed, path));
        TRY(folder_.write_text(path, *text));
        return path;
    }

    Result<bool> remove(std::string_view name) const { return folder_.remove(name); }

    Result<JsonFileListing<T>> list() const {
        TRY_ASSIGN(const std::vector<std::filesystem::path> paths, folder_.json_files());
        // Read and parsed in parallel; taken in listing order, so that the result does not
        // depend on the threads.
        std::vector<std::optional<Result<T>>> read(paths.size());
        std::vector<JsonFileError::Stage> stage(paths.size(), JsonFileError::Stage::Read);
        JsonFileFolder::for_each_index(paths.size(), [&](size_t i) {
            auto text = read_utf8_file(paths[i]);
            if (!text.ok()) {
                read[i].emplace(std::move(text).error());
                return;
            }
            stage[i] = JsonFileError::Stage::Parse;
            read[i].emplace(rec::read_json<T>(*text));
        });
        JsonFileListing<T> listing;
        for (size_t i = 0; i < paths.size(); ++i) {
            Result<T>& r = *read[i];
            if (r.ok()) listing.records.push_back(std::move(r).value());
            else listing.errors.push_back({paths[i], stage[i], std::move(r).error()});
        }
        return listing;
    }

    // The message the store puts over a listed file's error, as load() would.
    std::string message_for(const JsonFileError& e) const {
        const auto& c = folder_.config();
        return folder_.message(e.stage == JsonFileError::Stage::Read ? c.read_failed : c.parse_failed, e.path);
    }

    std::filesystem::path path_of(std::string_view name) const { return folder_.path_of(name); }
    const std::filesystem::path& folder() const { return folder_.folder(); }

private:
    Result<T> load_file(const std::filesystem::path& path) const {
        TRY_ASSIGN(const std::string text, folder_.read_text(path));
        auto record = rec::read_json<T>(text);
        if (!record.ok()) return std::move(record).error().context(folder_.message(folder_.config().parse_failed, path));
        return record;
    }

    JsonFileFolder folder_;
};

}  // namespace tarnwick
