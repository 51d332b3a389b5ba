/*
 * Finds image files below a folder and picks them by extension and by a file name pattern.
 * collect_image_files drives the work: walk_folder hands it each entry, the extension check sorts
 * out other files, and a GlobPattern, compiled once into tokens, is matched against the names that
 * remain. Patterns and names are compared by code point, so both have to be valid UTF-8 before
 * they are decoded. The first folder that cannot be read ends the walk with an error.
 */
#include "tarnwick/batch/file_walk.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "tarnwick/base/text.hpp"

namespace fs = std::filesystem;

namespace tarnwick {

namespace {

// Decodes the code point at text[i] (valid UTF-8 assumed) and advances i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) len = 1;  // not expected for checked text; take the byte as it is
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp;
    // The first byte keeps only its value bits and each later byte adds six more: for "é", bytes
    // C3 A9, 0x03 becomes (0x03 << 6) | 0x29 = 0xE9.
    switch (len) {
        case 1: cp = b0; break;
        case 2: cp = b0 & 0x1F; break;
        case 3: cp = b0 & 0x0F; break;
        default: cp = b0 & 0x07; break;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The position is a byte offset from zero, not a count of characters.
Error pattern_error(std::size_t pos, std::string_view reason) {
    return Error(fmt::format("Pattern syntax error near position {}: {}", pos, reason));
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    if (!is_valid_utf8(pattern)) return pattern_error(0, "pattern is not valid UTF-8");
    GlobPattern g;
    g.text_ = std::string(pattern);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(pattern, i);
        if (c == '*') {
            std::size_t run = 1;
            while (i < pattern.size() && pattern[i] == '*') ++i, ++run;
            // A double star only means something as a whole path component; a file name
            // pattern has one component, so "**" alone is the only form it may take.
            if (run > 2) return pattern_error(at + 2, "wildcards are either regular `*` or recursive `**`");
            // "a**" fails because its stars start at 1, while "**" starts at 0 and ends at the
            // pattern's size; it then acts like a single star.
            if (run == 2 && (at != 0 || i != pattern.size()))
                return pattern_error(at, "recursive wildcards must form a single path component");
            if (g.tokens_.empty() || g.tokens_.back().kind != Token::Kind::Star)
                g.tokens_.push_back(Token{Token::Kind::Star, 0, false, {}});
        } else if (c == '?') {
            g.tokens_.push_back(Token{Token::Kind::Any, 0, false, {}});
        } else if (c == '[') {
            Token t{Token::Kind::Set, 0, false, {}};
            std::size_t j = i;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) t.negated = true, ++j;
            bool first = true, closed = false;
            while (j < pattern.size()) {
                // A bracket that comes first is an ordinary member, so "[]a]" matches "]" or "a",
                // and "[]" is never closed.
                if (pattern[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                char32_t lo = next_code_point(pattern, j);
                char32_t hi = lo;
                // A dash makes a range only between two members. In "[a-]" the bracket follows the
                // dash, so "a" and "-" are taken as single characters, each stored as a range from
                // itself to itself.
                if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
                    ++j;
                    hi = next_code_point(pattern, j);
                    if (hi < lo) return pattern_error(at, "invalid range pattern");
                }
                t.ranges.emplace_back(lo, hi);
                first = false;
            }
            if (!closed) return pattern_error(at, "invalid range pattern");
            i = j;
            g.tokens_.push_back(std::move(t));
        } else {
            g.tokens_.push_back(Token{Token::Kind::Literal, c, false, {}});
        }
    }
    return g;
}

// The whole name has to match, and case counts: "*.jpg" does not match "A.JPG". The name must be
// valid UTF-8, which the caller checks.
bool GlobPattern::matches(std::string_view name) const {
    std::vector<char32_t> cps;
    cps.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) cps.push_back(next_code_point(name, i));

    auto one = [](const Token& t, char32_t c) {
        switch (t.kind) {
            case Token::Kind::Literal: return t.ch == c;
            case Token::Kind::Any: return true;
            case Token::Kind::Set: {
                bool in = false;
                for (auto [lo, hi] : t.ranges)
                    if (c >= lo && c <= hi) in = true;
                return in != t.negated;
            }
            case Token::Kind::Star: return false;
        }
        return false;
    };
    // Greedy match with one backtrack point per star (linear in practice).
    std::size_t ti = 0, ni = 0;
    // These hold the last star and where the text after it begins. For "*ab" and "aab", the star
    // first takes nothing, "a" matches and "b" fails against the second "a"; the star then takes
    // one character, matching resumes at index 1, and "ab" fits.
    std::optional<std::size_t> star_t, star_n;
    while (ni < cps.size()) {
        if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::Star) {
            star_t = ti++;
            star_n = ni;
        } else if (ti < tokens_.size() && one(tokens_[ti], cps[ni])) {
            ++ti, ++ni;
        } else if (star_t) {
            ti = *star_t + 1;
            ni = ++*star_n;
        } else {
            return false;
        }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::Star) ++ti;
    // Tokens left over after trailing stars mean the name was too short. An empty pattern matches
    // only an empty name.
    return ti == tokens_.size();
}

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// stat follows links, so a folder has the same identity however its path is spelled or linked. A
// path that is missing or not a folder has none.
std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

Status walk_level(const fs::path& dir, std::size_t depth, std::optional<std::size_t> max_depth,
                  const std::function<void(const fs::directory_entry&)>& visit,
                  const std::optional<FolderId>& leave_out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    auto io_error = [&](const fs::path& p) {
        return Error(fmt::format("IO error for operation on {}: {}", display_path(p), ec.message()));
    };
    if (ec) return io_error(dir);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_error(dir);
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        // Testing leave_out first matters: an entry whose identity cannot be read would otherwise
        // equal an empty leave_out and be dropped.
        if (leave_out && entry.is_directory(kind_ec) && folder_id(entry.path()) == leave_out) continue;
        // An entry is visited before its contents, and a folder at the depth limit is still
        // visited though not entered.
        visit(entry);
        if (max_depth && depth >= *max_depth) continue;
        // Links are never followed into folders: a link loop cannot trap the walk.
        if (entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec)) {
            if (auto st = walk_level(entry.path(), depth + 1, max_depth, visit, leave_out); !st.ok()) return st;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is only seen here.
    if (ec) return io_error(dir);
    return {};
}

}  // namespace

Status walk_folder(const fs::path& root, std::optional<std::size_t> max_depth,
                   const std::function<void(const fs::directory_entry&)>& visit,
                   const std::optional<fs::path>& leave_out) {
    // A depth of 1 covers just the entries of the root, and no value means no limit. The root
    // itself is neither visited nor compared with leave_out.
    if (max_depth && *max_depth == 0) return {};
    return walk_level(root, 1, max_depth, visit, leave_out ? folder_id(*leave_out) : std::nullopt);
}

// Expects the form lower_extension gives: lower case and without the dot.
bool is_batch_image_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 9> kExtensions = {
        "jpg", "png", "tif", "bmp", "gif", "ico", "jpeg", "webp", "tiff"};
    for (auto e : kExtensions)
        if (e == ext) return true;
    return false;
}

std::optional<std::string> lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    // "photo.JPG" gives "jpg", while "photo." and ".hidden" have no extension to offer.
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

Result<std::vector<fs::path>> collect_image_files(const fs::path& root, bool recursive,
                                                  const std::optional<std::string>& pattern,
                                                  const std::optional<fs::path>& leave_out) {
    std::vector<fs::path> files;
    std::optional<GlobPattern> compiled;
    std::optional<Error> pattern_failure;
    auto st = walk_folder(
        root, recursive ? std::nullopt : std::optional<std::size_t>(1),
        [&](const fs::directory_entry& entry) {
            // The visitor cannot end the walk, so after a bad pattern the remaining entries are
            // just passed over.
            if (pattern_failure) return;
            std::error_code ec;
            // This follows links, so a link to an image file is collected although links to
            // folders are not entered.
            if (!entry.is_regular_file(ec)) return;
            auto ext = lower_extension(entry.path());
            if (!ext || !is_batch_image_extension(*ext)) return;
            if (pattern) {
                const std::string name = entry.path().filename().string();
                // A name that is not valid UTF-8 cannot be matched and is kept without a pattern
                // check.
                if (is_valid_utf8(name)) {
                    // Compiled at the first image that needs it, so a malformed pattern goes
                    // unreported when there is no image to match.
                    if (!compiled) {
                        auto c = GlobPattern::compile(*pattern);
                        if (!c.ok()) {
                            pattern_failure = std::move(c).error();
                            return;
                        }
                        compiled = std::move(c).value();
                    }
                    if (!compiled->matches(name)) return;
                }
            }
            files.push_back(entry.path());
        },
        leave_out);
    // A walk error takes precedence over a pattern error. The files come in the order the system
    // lists them, not sorted.
    if (!st.ok()) return std::move(st).error();
    if (pattern_failure) return *pattern_failure;
    return files;
}

}  // namespace tarnwick
