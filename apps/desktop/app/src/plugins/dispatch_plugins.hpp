#pragma once
// The page's plugin calls that the back end answers: the native dialogs ("plugin:dialog|open",
// "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|confirm"). Each runs on a worker,
// since a dialog waits for the user; the window's event loop is never held by one.

#include "tarnwick/record/fwd.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::desktop {

class CommandTable;
void register_dialog_plugin_commands(CommandTable& table);

// The page's dialog options, in the page's own (camel-case) keys.
struct DialogFilterArg {
    std::string name;
    std::vector<std::string> extensions;
};
void tarnwick_describe(rec::Fields<DialogFilterArg>& f);

struct DialogOptionsArg {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::optional<std::vector<DialogFilterArg>> filters;
    std::optional<bool> directory;
    std::optional<bool> multiple;
};
void tarnwick_describe(rec::Fields<DialogOptionsArg>& f);

}  // namespace tarnwick::desktop
