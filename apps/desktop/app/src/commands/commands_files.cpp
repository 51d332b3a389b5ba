/*
 * Carries out the page's file requests: showing a folder, reading and writing text files, finding
 * a free output name and probing an image. The text-file functions first ask a FileAccessGrants
 * whether the path is allowed and touch the disk after a yes. Grants and queries pass through the
 * same path resolution, so two spellings of one place compare equal. A grant therefore has to be
 * recorded before the read or write that relies on it. The registration at the end binds command
 * names to these functions and fetches the shared state from the command context.
 */
#include "commands/commands_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/commands_common.hpp"
#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "records/result_records.hpp"
#include "state.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/exif_handler.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/platform/process.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

namespace {

// The path as the file system resolves it: absolute, links and ".." resolved as far as the
// path exists, so that a "folder/../elsewhere" or a link cannot step out of a granted place.
fs::path resolved(const fs::path& p) {
    // The error_code overloads report failure through ec instead of throwing. Each failure falls
    // back to a purely textual clean-up, so the caller gets a comparable path in every case, even
    // for a file that does not exist yet.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
}

// Compares whole path components, not characters: "/data/pics/a.txt" is within "/data/pics", while
// "/data/pics2/a.txt" is not, because "pics2" differs from "pics". Both arguments must already be
// resolved, since a ".." left in the file would be compared as an ordinary name.
bool is_within(const fs::path& file, const fs::path& folder) {
    auto f = file.begin(), d = folder.begin();
    for (; d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// Expects a resolved file. Without a per-user folder the answer is false, so access then depends
// on the recorded grants alone.
bool in_user_folder(const fs::path& file) {
    auto dir = app_data_dir();
    return dir && is_within(file, resolved(*dir));
}

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

// The scheme matches in any letter case, and something must follow it.
bool starts_with_https(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    // Also keeps the loop below within bounds: past this line at least nine characters exist and
    // the loop reads eight.
    if (text.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    // One argument that a browser takes as one address: no blanks or control characters.
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a blank;
        // the cast keeps it at 195.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// stat follows links, so a link to a folder counts as one; a path that cannot be examined gives
// false.
bool is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Stores the resolved form, because may_read resolves its argument too and looks for an exact
// match. Grants accumulate for the life of the object; nothing here removes them.
void FileAccessGrants::grant_read(const fs::path& file) {
    std::lock_guard lock(mutex_);
    read_files_.push_back(resolved(file));
}

void FileAccessGrants::grant_write(const fs::path& file) {
    std::lock_guard lock(mutex_);
    write_files_.push_back(resolved(file));
}

void FileAccessGrants::grant_folder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(resolved(folder));
}

// The path is resolved and the per-user folder tried before the lock is taken, so the mutex covers
// just the three lists. A write grant also allows reading, so that a file just saved can be loaded
// again.
bool FileAccessGrants::may_read(const fs::path& file) const {
    const fs::path p = resolved(file);
    if (in_user_folder(p)) return true;
    std::lock_guard lock(mutex_);
    if (contains(read_files_, p) || contains(write_files_, p)) return true;
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& d) { return is_within(p, d); });
}

// Same order as may_read, but read_files_ is left out: a file picked in an open dialog does not
// become writable.
bool FileAccessGrants::may_write(const fs::path& file) const {
    const fs::path p = resolved(file);
    if (in_user_folder(p)) return true;
    std::lock_guard lock(mutex_);
    if (contains(write_files_, p)) return true;
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& d) { return is_within(p, d); });
}

// The https test comes first, so such text is never looked up as a folder. Everything else must
// name an existing folder, and an empty path is refused before stat is called.
Status open_folder(std::string_view path) {
    std::string target;
    if (starts_with_https(path)) {
        target = std::string(path);
    } else if (!path.empty() && is_folder(fs::path(std::string(path)))) {
        // Absolute, so that a folder named like an option ("-x") stays a path.
        std::error_code ec;
        target = fs::absolute(fs::path(std::string(path)), ec).string();
        if (ec) target = std::string(path);
    } else {
        return Error(fmt::format("Failed to open folder: not an existing folder or an https address: {}", path));
    }
    // Success means that the program was started; whether it managed to show the target is not
    // known here.
    auto started = spawn_detached("xdg-open", {target});
    if (!started.ok()) return Error(fmt::format("Failed to open folder: {}", started.error().full()));
    return {};
}

// Every failure goes through the lambda, so the logged reason and the one returned to the page
// stay the same.
Result<std::string> read_text_file(const FileAccessGrants& grants, const std::string& path) {
    auto fail = [](const std::string& reason) -> Error {
        TWK_LOG(Error, kAppLog, "[FileIO] Failed to read text file: {}", reason);
        return Error(fmt::format("Failed to read file: {}", reason));
    };
    if (!grants.may_read(path))
        return fail(fmt::format("access to {} was not granted (choose it in a file dialog first)", path));
    // The cap is 16 << 20 = 16777216 bytes.
    auto text = read_utf8_file(path, kTextFileCap);
    if (!text.ok()) return fail(text.error().full());
    return std::move(text).value();
}

// The grant is checked before the parent folders are created, so a refused path leaves nothing
// behind on disk.
Status write_text_file(const FileAccessGrants& grants, const std::string& path, const std::string& content) {
    if (!grants.may_write(path)) {
        const std::string reason = fmt::format("access to {} was not granted (choose it in a file dialog first)", path);
        TWK_LOG(Error, kAppLog, "[FileIO] Failed to write text file: {}", reason);
        return Error(fmt::format("Failed to write file: {}", reason));
    }
    const fs::path target(path);
    const fs::path parent = target.parent_path();
    // A bare file name such as "notes.txt" has no parent part, and create_directories would report
    // an error for an empty path. Folders that already exist are not an error.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            const std::string reason = os_error_text(ec.value());
            TWK_LOG(Error, kAppLog, "[FileIO] Failed to create parent directory: {}", reason);
            return Error(fmt::format("Failed to create directory: {}", reason));
        }
    }
    // The content goes to a temporary file with the ".tmp" suffix and then replaces the target, so
    // a failed write does not leave a half-written file under the final name.
    auto written = atomic_write(target, content, ".tmp", Durability::Durable);
    if (!written.ok()) {
        const std::string reason = written.error().full();
        TWK_LOG(Error, kAppLog, "[FileIO] Failed to write text file: {}", reason);
        return Error(fmt::format("Failed to write file: {}", reason));
    }
    return {};
}

Result<std::string> generate_unique_output_path(const std::string& base) {
    TRY_ASSIGN(fs::path unique, unique_output_path(base, [](const fs::path& p) { return entry_exists(p); }));
    // Paths compare by component, so "out//a.png" equals "out/a.png"; returning base keeps the
    // caller's own spelling.
    if (unique == fs::path(base)) return base;  // byte for byte, as the page wrote it
    // The page works with text: a name that is not UTF-8 is no answer it can use.
    if (!is_valid_utf8(unique.filename().native())) return Error("Invalid filename");
    return utf8_lossy(unique.native());
}

// Existence is tested first so that a missing file gets its own message instead of a decoder
// error. The image is decoded in full to learn its size, so the cost grows with the picture.
Result<ProbeFacts> probe_image_file(const std::string& path) {
    if (!entry_exists(path)) return Error(fmt::format("File not found: {}", path));
    auto decoded = img::decode_file(path);
    if (!decoded.ok()) return Error(fmt::format("Could not open image: {}", decoded.error().full()));
    ProbeFacts facts;
    facts.width = img::width_of(*decoded);
    facts.height = img::height_of(*decoded);
    const std::string ext = fs::path(path).extension().string();
    // The format comes from the file name, not from the decoded content: "photo.JPG" gives "jpg",
    // while "photo" and "photo." give "unknown". The size test rejects a lone dot and keeps
    // substr(1) in range.
    if (ext.size() > 1 && is_valid_utf8(ext.substr(1)))
        facts.format = to_lower_unicode(ext.substr(1));
    else
        facts.format = "unknown";
    facts.has_exif = has_exif_block(path);
    return facts;
}

namespace {

struct PathArgs {
    std::string path;
};
void tarnwick_describe(rec::Fields<PathArgs>& f) { f.name("PathArgs").required("path", &PathArgs::path); }

struct TextFileArgs {
    std::string path;
    std::string content;
};
void tarnwick_describe(rec::Fields<TextFileArgs>& f) {
    f.name("TextFileArgs").required("path", &TextFileArgs::path).required("content", &TextFileArgs::content);
}

struct BasePathArgs {
    std::string base_path;
};
// The page's key is "basePath" in camel case, unlike the member's name.
void tarnwick_describe(rec::Fields<BasePathArgs>& f) {
    f.name("BasePathArgs").required("basePath", &BasePathArgs::base_path);
}

}  // namespace

void register_file_commands(CommandTable& table) {
    table.add("open_folder", CommandKind::Sync, [](CommandContext&, PathArgs a) { return open_folder(a.path); });
    table.add("read_text_file", CommandKind::Sync, [](CommandContext& ctx, PathArgs a) {
        return read_text_file(ctx.state<FileAccessGrants>(), a.path);
    });
    table.add("write_text_file", CommandKind::Sync, [](CommandContext& ctx, TextFileArgs a) {
        return write_text_file(ctx.state<FileAccessGrants>(), a.path, a.content);
    });
    table.add("generate_unique_output_path", CommandKind::Sync,
              [](CommandContext&, BasePathArgs a) { return generate_unique_output_path(a.base_path); });
    // The probe's answer carries the path exactly as the page sent it, so the page can match it to
    // its request.
    table.add("probe_image", CommandKind::Sync, [](CommandContext&, PathArgs a) -> Result<ImageProbe> {
        TRY_ASSIGN(ProbeFacts facts, probe_image_file(a.path));
        ImageProbe probe;
        probe.path = a.path;
        probe.width = facts.width;
        probe.height = facts.height;
        probe.format = std::move(facts.format);
        probe.has_exif = facts.has_exif;
        return probe;
    });
    // Raises the shared flag and returns at once, without waiting for running work to stop.
    table.add("request_cancel", CommandKind::Sync, [](CommandContext& ctx) -> Status {
        ctx.state<AppState>().cancel_flag->request();
        TWK_LOG(Warn, kAppLog, "[Batch] Cancel requested by user");
        return {};
    });
    table.add("ai_get_device_info", CommandKind::Sync, [](CommandContext& ctx) -> Result<DeviceInfo> {
        return ctx.state<AppState>().ai_processor->device_info();
    });
}

}  // namespace tarnwick::desktop
