/*
 * Decides per stream whether text is coloured, wraps it in escape sequences and writes whole
 * lines. The decision is made afresh on each call from the process-wide override, the environment
 * and the terminal, so the override affects text painted after it is set, not strings already
 * made.
 */
#include "util/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tarnwick::cli::term {
namespace {
// Atomic because text may be painted on one thread while another sets the override.
std::atomic<bool> g_forced_off{false};

bool env_set_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

void set_color_override(bool enabled) { g_forced_off.store(!enabled); }

bool color_enabled(Stream stream) {
    if (g_forced_off.load()) return false;
    if (env_set_nonempty("NO_COLOR")) return false;
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0) return false;
    // Asked per stream: with standard output redirected to a file, messages on a terminal's
    // standard error keep their colour.
    return ::isatty(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::string paint(std::string_view text, Style style, Stream stream) {
    if (!color_enabled(stream)) return std::string(text);
    const char* start = "";
    switch (style) {
        case Style::CyanBold: start = "\x1b[1;36m"; break;
        case Style::Yellow: start = "\x1b[33m"; break;
        case Style::Green: start = "\x1b[32m"; break;
        case Style::BrightRedBold: start = "\x1b[1;91m"; break;
        case Style::Dimmed: start = "\x1b[2m"; break;
        case Style::Bold: start = "\x1b[1m"; break;
        case Style::Red: start = "\x1b[31m"; break;
        case Style::BrightCyanBold: start = "\x1b[1;96m"; break;
        case Style::BrightGreenBold: start = "\x1b[1;92m"; break;
        case Style::Cyan: start = "\x1b[36m"; break;
        case Style::Blue: start = "\x1b[34m"; break;
        case Style::GreenBold: start = "\x1b[1;32m"; break;
        case Style::YellowBold: start = "\x1b[1;33m"; break;
        case Style::RedBold: start = "\x1b[1;31m"; break;
    }
    std::string out(start);
    out.append(text);
    // This resets every attribute, so painted text nested inside other painted text also ends the
    // outer style.
    out += "\x1b[0m";
    return out;
}

void out_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    // Not flushed here, unlike err_line, so the line may wait in the stdio buffer.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void err_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarnwick::cli::term
