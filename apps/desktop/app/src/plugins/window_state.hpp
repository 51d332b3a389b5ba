#pragma once
// The saved geometry of the program's windows: ".window-state.json" in the per-user folder,
// one member per window label. The window shell reads it before it shows a window and writes
// it when the window is closed; this file holds the format and the rules, without GTK.
//
//   {"main": {"width": 1400, "height": 820, "x": 40, "y": 30, "maximized": false,
//             "visible": true, "decorated": true, "fullscreen": false}}

#include "tarnwick/base/error.hpp"
#include "tarnwick/record/fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tarnwick::desktop {

inline constexpr const char* kWindowStateFileName = ".window-state.json";

struct WindowGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowGeometry&) const = default;
};
void tarnwick_describe(rec::Fields<WindowGeometry>& f);

using WindowStates = std::map<std::string, WindowGeometry>;

// A missing file is an empty map. A damaged file (not JSON, not an object, a member that is
// not a geometry) is an error; the caller then starts with the configured size.
Result<WindowStates> read_window_states(const std::filesystem::path& file);
// Replaces the file atomically (pretty JSON), creating its folder when missing.
Status write_window_states(const std::filesystem::path& file, const WindowStates& states);

// The size to restore for a window with the given minimum: a saved size below the minimum is
// raised to it, and an absurd one (a damaged or hand-edited file) is capped, so that a window
// never comes back unusably small or larger than any screen.
inline constexpr uint32_t kMaxRestoredSide = 16384;
WindowGeometry restorable(WindowGeometry saved, uint32_t min_width, uint32_t min_height);

}  // namespace tarnwick::desktop
