#pragma once
// Collecting the image files of a batch: a depth-first walk of a folder in the order the
// file system lists it (symbolic links to folders are listed but never descended into, so
// a link loop cannot trap the walk), the image extensions a batch takes, and glob patterns
// on file names.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

// A glob pattern matched against a whole file name, case-sensitively: `*` any run of
// characters, `?` one character, `[abc]`, `[a-z]`, `[!a-z]` (or `[^a-z]`) one character of
// (or not of) a set; `[` `]` as a set's first member stands for itself.
class GlobPattern {
public:
    // Errors: "Pattern syntax error near position {}: {}".
    static Result<GlobPattern> compile(std::string_view pattern);

    bool matches(std::string_view name) const;
    const std::string& text() const { return text_; }

private:
    struct Token {
        enum class Kind { Literal, Any, Star, Set } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    std::string text_;
    std::vector<Token> tokens_;
};

// Calls `visit` for every entry below `root` (never `root` itself), parents before their
// content. `max_depth` 1 lists the folder's own entries only; none walks every depth.
// `leave_out`, when it names a folder below `root` (by identity: however it is spelled, or
// through a link), is neither visited nor walked: a run that writes into a folder inside the
// one it reads never reads its own outputs. A folder that cannot be listed ends the walk with
// "IO error for operation on {}: {}".
Status walk_folder(const std::filesystem::path& root, std::optional<std::size_t> max_depth,
                   const std::function<void(const std::filesystem::directory_entry&)>& visit,
                   const std::optional<std::filesystem::path>& leave_out = std::nullopt);

// Lower-case extensions (without the dot) that a batch converts.
bool is_batch_image_extension(std::string_view lower_extension);

// The extension of a file name as UTF-8 text, lower-cased in ASCII; none when there is no
// extension or it is not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// The image files of `root`: regular files (a link counts by its target) with a batch image
// extension, and, when `pattern` is given, whose file name matches it (a name that is not
// UTF-8 skips the pattern test); nothing in `leave_out` (see walk_folder). The pattern is
// compiled when the first image reaches the test, so a bad pattern fails only when there is
// something to match.
Result<std::vector<std::filesystem::path>> collect_image_files(
    const std::filesystem::path& root, bool recursive, const std::optional<std::string>& pattern,
    const std::optional<std::filesystem::path>& leave_out = std::nullopt);

}  // namespace tarnwick
