#pragma once
// Text forms shared by every module: how optional values, paths, strings and floats are
// written in messages, logs and JSON, and float-to-integer casts that saturate.
//
//   debug_optional(std::optional<uint64_t>{8192})  -> "Some(8192)"
//   debug_optional(std::optional<float>{})         -> "None"
//   debug_optional(std::optional<float>{5.0f})     -> "Some(5.0)"
//   quote_path("/tmp/a \"b\".png")                 -> "\"/tmp/a \\\"b\\\".png\""
//   format_float(1e-7, FloatStyle::Json)           -> "1e-7"
//   format_float(10.0f, FloatStyle::Json)          -> "10.0"
//   format_float(1e-7, FloatStyle::Plain)          -> "0.0000001"
//   saturating_cast<uint8_t>(300.0)                -> 255

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

// How a float is written. Every style writes the shortest digits that read back to the same
// value at the float's own precision (a float as 32 bits, a double as 64 bits).
enum class FloatStyle {
    // JSON numbers: a whole number keeps ".0" (10.0); a decimal exponent is used for very large
    // or very small magnitudes (1e-7, 1.5e16 for doubles; 32-bit floats switch from 1e13 up
    // and below 1e-5). Non-finite values have no JSON form: callers must refuse them
    // (the text returned is "NaN", "inf" or "-inf").
    Json,
    // Display form: never an exponent, no ".0" on whole numbers (10, 0.0000001, 12.5).
    Plain,
    // Display form that always shows a fractional part (10.0, 0.0000001, 12.5), as used for
    // floats in reader messages ("floating point `80.0`").
    PlainPoint,
    // Debugging form: a fractional part always (87.0, 12.5); an exponent below 1e-4 and from
    // 1e16 up (1e-7, 1e16). Used inside Some(...).
    Debug,
};

std::string format_float(double value, FloatStyle style);
std::string format_float(float value, FloatStyle style);

// A string in its quoted debugging form: double quotes around it; backslash, double quote,
// tab, CR, LF and NUL escaped as in a string literal, other control characters as \u{1b};
// bytes that are not valid UTF-8 as \xFF.
std::string quote_string(std::string_view text);
// Equal after mapping A-Z onto a-z; every other byte must be the same, and so must the lengths.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` with A-Z mapped onto a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);
// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);
// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one (truncated, overlong, a surrogate, above U+10FFFF). i < size.
size_t utf8_sequence_length(std::string_view text, size_t i);
// Appends code point `cp` (at most U+10FFFF; the caller has checked it) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// Text of unknown origin (process output, file names) as UTF-8: each maximal invalid
// subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Splits at line feeds, dropping a carriage return before each; a final line feed does
// not start another line. "" gives no line.
std::vector<std::string> split_lines(std::string_view text);
// The first line without its line ending ("" for empty text).
std::string first_line(std::string_view text);
// ASCII white space trimmed at both ends.
std::string_view trim(std::string_view text);

// The one strict float reader: an optional sign, then "inf", "infinity" or "nan" in any
// letter case, or digits [ "." digits ] [ (e|E) [sign] digits ] with at least one mantissa
// digit. Nothing else, no white space. Out of range: infinity above, zero below. Errors:
// "cannot parse float from empty string", "invalid float literal".
Result<float> parse_f32(std::string_view text);

// An environment variable as text: `text` when it is set and valid UTF-8 (possibly empty),
// `invalid` when it is set but not UTF-8.
struct EnvText {
    std::optional<std::string> text;
    bool invalid = false;
};
EnvText env_value(const char* name);
// The variable's value when it is set and valid UTF-8 (possibly empty).
inline std::optional<std::string> env_text(const char* name) { return env_value(name).text; }

// A path in its quoted form (the same escaping as quote_string, on the path's bytes).
std::string quote_path(const std::filesystem::path& path);

// Text for a terminal: as typed, except that control characters (C0, DEL, C1) and bytes that
// are not UTF-8 are written as quote_string writes them (\n, \u{1b}, \xFF), so that a file
// name can neither move the cursor nor split a line. Quotes and backslashes stay as they are.
std::string display_text(std::string_view text);
std::string display_path(const std::filesystem::path& path);
// The same, but line breaks stay: for messages whose lines the caller lays out.
std::string display_message(std::string_view text);

// The debugging form of one value: integers in decimal, bools true/false, floats in the
// Debug style, strings and paths quoted.
template <class T>
std::string debug_value(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return format_float(value, FloatStyle::Debug);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return quote_path(value);
    } else {
        return quote_string(std::string_view(value));
    }
}

// "None" or "Some(<debug form of the value>)".
template <class T>
std::string debug_optional(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + debug_value(*value) + ")";
}
// "None" or "Some(<format(value)>)", for values with a form of their own (e.g. "+66").
template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& format) {
    if (!value) return "None";
    return "Some(" + std::string(format(*value)) + ")";
}

// Float to integer, saturating: NaN to 0, values below the type's range to its minimum
// (0 for unsigned types), values above it to its maximum; others truncated toward zero.
template <std::integral I, std::floating_point F>
I saturating_cast(F value) {
    if (std::isnan(value)) return 0;
    // The limits as floats: min is a power of two (exact); max + 1 is a power of two (exact).
    const long double lo = static_cast<long double>(std::numeric_limits<I>::min());
    const long double hi_excl = static_cast<long double>(std::numeric_limits<I>::max()) + 1.0L;
    const long double v = static_cast<long double>(value);
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi_excl) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

}  // namespace tarnwick
