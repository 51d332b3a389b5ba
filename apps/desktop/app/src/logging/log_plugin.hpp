#pragma once
// The window's log plugin: records of the process's log facade (the core's records, the
// shell's own, the page's console) at level warn and error go to standard output, one line
// each; info, debug and trace records are dropped before they are formatted.

#include <cstdio>

namespace tarnwick::desktop {

void install_log_plugin(std::FILE* out = stdout);

}  // namespace tarnwick::desktop
