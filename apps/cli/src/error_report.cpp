#include "error_report.hpp"

#include <cstdio>

#include <fmt/format.h>

#include <string_view>

#include "tarnwick/base/text.hpp"

namespace tarnwick::cli {
namespace {
// Appends `text`, continuing each further line of it after `indent` blanks. Line breaks at
// its end would only leave a line of blanks; control characters (of a file name, say) are
// escaped so that they reach the terminal as text.
void append_indented(std::string& out, std::string_view text, size_t indent) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    for (char c : display_message(text)) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}
}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    append_indented(out, error.message(), 0);
    auto causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes.front(), 4);
        } else {
            for (size_t i = 0; i < causes.size(); ++i) {
                out += fmt::format("\n{:>5}: ", i);
                append_indented(out, causes[i], 7);
            }
        }
    }
    out += "\n";
    return out;
}

int report_main_result(const Status& outcome) {
    if (outcome.ok()) return 0;
    std::fflush(stdout);
    std::string report = format_error_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace tarnwick::cli
