#pragma once
// The report of a failed run on standard error, and the run's exit status.

#include <string>

#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// "Error: message", then, when there are causes, an empty line, "Caused by:" and one line
// per cause (indented by four blanks; numbered "    0: " when there are several).
std::string format_error_report(const Error& error);

// 0 for success; 1 after writing the error report.
int report_main_result(const Status& outcome);

}  // namespace tarnwick::cli
