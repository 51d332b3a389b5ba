/*
 * Picks the folder of the models by trying places in a fixed order: the environment variable, the
 * executable's folder, a bundle's Resources, then the folders above. The first place that exists
 * wins and is logged at debug level. When none exists the result is an unchecked relative path, so
 * callers can't take a returned path as proof that the folder is there.
 */
#include "util.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnwick/log.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::util";

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The bit patterns alone let overlong forms through: C0 80 decodes to 0 with len 2 and
        // fails as 0 is below 0x80, while E2 82 AC gives 0x20AC and passes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// An entry exists when its metadata can be read, links followed; folders and files alike.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

}  // namespace

std::optional<fs::path> current_exe_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link there is no path, and the caller skips every place that
    // depends on the executable.
    if (ec || p.empty()) return std::nullopt;
    return p;
}

fs::path resolve_models_dir() {
    // A value that is not UTF-8 is passed over without a warning.
    if (const char* env = std::getenv("TARNWICK_MODELS_DIR"); env && valid_utf8(env)) {
        fs::path p(env);
        if (entry_exists(p)) {
            TWK_LOG(Debug, kTarget, "Models dir (env override): {}", p.string());
            return p;
        }
        TWK_LOG(Warn, kTarget, "TARNWICK_MODELS_DIR='{}' does not exist, falling through to auto-detect",
                env);
    }

    if (auto exe = current_exe_path(); exe && exe->has_parent_path()) {
        const fs::path exe_dir = exe->parent_path();

        fs::path adjacent = exe_dir / "models";
        if (entry_exists(adjacent)) {
            TWK_LOG(Debug, kTarget, "Models dir (exe-adjacent): {}", adjacent.string());
            return adjacent;
        }

        fs::path bundle = exe_dir / "../Resources/models";
        if (entry_exists(bundle)) {
            std::error_code ec;
            // Resolves the ".." for the log and the caller; if that fails, the unresolved path
            // still serves.
            fs::path canonical = fs::canonical(bundle, ec);
            fs::path chosen = ec ? bundle : canonical;
            TWK_LOG(Debug, kTarget, "Models dir (macOS bundle Resources): {}", chosen.string());
            return chosen;
        }

        fs::path current = exe_dir;
        for (int level = 0; level < 6; ++level) {
            // The root is its own parent, which ends the walk early: from /a/b/bin it tries
            // /a/b/models, /a/models and /models.
            if (!current.has_parent_path() || current.parent_path() == current) break;
            current = current.parent_path();
            fs::path candidate = current / "models";
            if (entry_exists(candidate)) {
                TWK_LOG(Debug, kTarget, "Models dir (walked up): {}", candidate.string());
                return candidate;
            }
        }
    }

    fs::path fallback("models");
    TWK_LOG(Debug, kTarget, "Models dir (cwd fallback): {}", fallback.string());
    return fallback;
}

}  // namespace tarnwick::cli
