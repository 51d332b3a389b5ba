/*
 * Picks the model folder by probing candidates in a fixed order and returning the first whose
 * metadata can be read, so an override beats a folder beside the program, which beats one higher
 * up. The chosen path is logged at debug level, a rejected override as a warning.
 */
#include "util/models_dir.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwickcli::util";

// An entry exists when its metadata can be read, links followed; folders and files alike.
bool entry_exists(const fs::path& p) {
    // The error_code overload keeps a missing path from throwing; it sets `ec`, as does a link
    // whose target is gone.
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

}  // namespace

fs::path resolve_models_dir() {
    // A value that is not valid UTF-8 is skipped without a warning.
    if (const char* env = std::getenv("TARNWICK_MODELS_DIR"); env && is_valid_utf8(env)) {
        fs::path p(env);
        if (entry_exists(p)) {
            TWK_LOG(Debug, kTarget, "Models dir (env override): {}", p.string());
            return p;
        }
        TWK_LOG(Warn, kTarget, "TARNWICK_MODELS_DIR='{}' does not exist, falling through to auto-detect",
                env);
    }

    if (auto exe = executable_path(); exe && exe->has_parent_path()) {
        const fs::path exe_dir = exe->parent_path();

        fs::path adjacent = exe_dir / "models";
        if (entry_exists(adjacent)) {
            TWK_LOG(Debug, kTarget, "Models dir (exe-adjacent): {}", adjacent.string());
            return adjacent;
        }

        fs::path bundle = exe_dir / "../Resources/models";
        if (entry_exists(bundle)) {
            // Resolving removes the ".." from the path; if that fails, the unresolved path still
            // works.
            std::error_code ec;
            fs::path canonical = fs::canonical(bundle, ec);
            fs::path chosen = ec ? bundle : canonical;
            TWK_LOG(Debug, kTarget, "Models dir (macOS bundle Resources): {}", chosen.string());
            return chosen;
        }

        fs::path current = exe_dir;
        // Starts one folder above exe_dir, whose own "models" was tried already, and stops early
        // at the root, which is its own parent.
        for (int level = 0; level < 6; ++level) {
            if (!current.has_parent_path() || current.parent_path() == current) break;
            current = current.parent_path();
            fs::path candidate = current / "models";
            if (entry_exists(candidate)) {
                TWK_LOG(Debug, kTarget, "Models dir (walked up): {}", candidate.string());
                return candidate;
            }
        }
    }

    // Returned without a check that it exists.
    fs::path fallback("models");
    TWK_LOG(Debug, kTarget, "Models dir (cwd fallback): {}", fallback.string());
    return fallback;
}

}  // namespace tarnwick::cli
