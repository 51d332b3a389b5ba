/*
 * Reads and writes the saved geometry of the windows as one JSON object keyed by window label, and
 * fits a saved size to usable limits. Reading and writing both go through the field description of
 * WindowGeometry, so the two directions agree on the keys. The functions keep no state of their
 * own.
 */
#include "plugins/window_state.hpp"

#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace tarnwick::desktop {

void tarnwick_describe(rec::Fields<WindowGeometry>& f) {
    using G = WindowGeometry;
    f.name("WindowGeometry");
    f.required("width", &G::width);
    f.required("height", &G::height);
    f.required("x", &G::x);
    f.required("y", &G::y);
    // These flags may be missing from a file, while size and position must be there for the entry
    // to be read.
    f.defaulted("maximized", &G::maximized);
    f.defaulted("visible", &G::visible);
    f.defaulted("decorated", &G::decorated);
    f.defaulted("fullscreen", &G::fullscreen);
}

// A missing file gives an empty map, not an error. One unreadable entry fails the whole read, and
// the error names that window, so callers get either all the entries or none.
Result<WindowStates> read_window_states(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return WindowStates{};
    auto what = [&](const std::string& why) { return Error("Failed to read " + file.string() + ": " + why); };
    auto text = read_utf8_file(file, kStateFileCap);
    if (!text.ok()) return what(text.error().message());
    auto tree = nlohmann::json::parse(text.value(), nullptr, false);
    if (tree.is_discarded()) return what("not valid JSON");
    if (!tree.is_object()) return what("not a JSON object");
    WindowStates out;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        auto g = rec::read_json_tree<WindowGeometry>(it.value(), rec::TreeOrigin::File);
        if (!g.ok()) return what("window `" + it.key() + "`: " + g.error().message());
        out.emplace(it.key(), std::move(g).value());
    }
    return out;
}

Status write_window_states(const std::filesystem::path& file, const WindowStates& states) {
    // The ordered JSON type keeps members in insertion order, where the plain type would sort them
    // by key.
    nlohmann::ordered_json tree = nlohmann::ordered_json::object();
    for (const auto& [label, g] : states) {
        auto text = rec::write_json(g);
        if (!text.ok()) return text.error();
        // The record writer produces text, so it is parsed back into a tree to be nested under its
        // label.
        tree[label] = nlohmann::ordered_json::parse(text.value());
    }
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Error("Failed to save " + file.string() + ": " + os_error_text(ec.value()));
    auto written = atomic_write(file, tree.dump(2));
    if (!written.ok()) return Error("Failed to save " + file.string() + ": " + written.error().message());
    return {};
}

// Adjusts only the size; position and flags pass through unchanged. With a minimum width of 800, a
// saved width of 300 becomes 800.
WindowGeometry restorable(WindowGeometry saved, uint32_t min_width, uint32_t min_height) {
    // std::clamp needs its lower bound to be no greater than its upper one. Taking the larger of
    // the minimum and the cap ensures that, so a minimum above the cap wins and becomes the exact
    // size.
    saved.width = std::clamp(saved.width, min_width, std::max(min_width, kMaxRestoredSide));
    saved.height = std::clamp(saved.height, min_height, std::max(min_height, kMaxRestoredSide));
    return saved;
}

}  // namespace tarnwick::desktop
