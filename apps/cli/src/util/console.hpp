#pragma once
// Coloured console output. Colour is used only when the stream is a terminal, NO_COLOR is
// unset or empty, TERM is not "dumb", and --no-color has not forced it off for the run.
// Texts are the same with and without colour; only the escape sequences differ.

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwick::cli::term {

enum class Stream { Out, Err };

// Forces colouring off (false) for the rest of the process; true leaves the decision to
// the terminal and the environment again.
void set_color_override(bool enabled);

// Whether text written to `stream` is coloured.
bool color_enabled(Stream stream = Stream::Out);

enum class Style { CyanBold, Yellow, Green, BrightRedBold, Dimmed, Bold, Red, BrightCyanBold, BrightGreenBold,
                   Cyan, Blue, GreenBold, YellowBold, RedBold };

// `text` wrapped in the style's escape sequences when colour is enabled for `stream`.
std::string paint(std::string_view text, Style style, Stream stream = Stream::Out);

inline std::string cyan_bold(std::string_view t, Stream s = Stream::Out) { return paint(t, Style::CyanBold, s); }
inline std::string yellow(std::string_view t, Stream s = Stream::Out) { return paint(t, Style::Yellow, s); }
inline std::string green(std::string_view t, Stream s = Stream::Out) { return paint(t, Style::Green, s); }
inline std::string bright_red_bold(std::string_view t, Stream s = Stream::Err) { return paint(t, Style::BrightRedBold, s); }
inline std::string dimmed(std::string_view t, Stream s = Stream::Out) { return paint(t, Style::Dimmed, s); }

// Writes `text` and a line end to standard output / standard error.
void out_line(std::string_view text);
void err_line(std::string_view text);

}  // namespace tarnwick::cli::term
