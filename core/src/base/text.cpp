/*
 * Text helpers: number formatting and parsing, UTF-8 checking and repair, escaping for display,
 * and splitting and trimming of lines. Floats are broken into decimal digits and a point position
 * first, and the styles then differ only in how they lay these out. The quoting and display
 * functions share one escaping routine, which relies on the same sequence check as the validity
 * test. Case folding, trimming and digit tests cover ASCII only and ignore the locale.
 */
#include "tarnwick/base/text.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnwick {
namespace {

// Shortest round-trip digits of a finite value: value = 0.d1d2...dn * 10^kk, i.e. the decimal
// point stands kk places after the first digit's left side.
struct Decimal {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros, except "0" for zero
    int kk = 0;
};

// Takes the digits from the shortest scientific form: 1500 prints as "1.5e+03", which gives the
// digits "15" and kk = 4, as 0.15 * 10^4 is 1500. F stays the caller's type, because a float
// widened to double would need more digits to round-trip.
template <class F>
Decimal decompose(F value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    Decimal d;
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') d.digits.push_back(c);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    // The scientific form has one digit before the point, while kk counts from the left of that
    // digit, hence the one added. Zero ends up as "0" with kk = 1.
    d.kk = exp + 1;
    return d;
}

std::string nonfinite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Positional notation, never an exponent; "whole" numbers get no fractional part.
std::string positional(const Decimal& d) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    // The point lies at or behind the last digit, so zeros fill the gap: "15" with kk = 4 gives
    // "1500".
    if (d.kk >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.kk - n), '0');
    } else if (d.kk > 0) {
        // The point falls among the digits: "125" with kk = 2 gives "12.5".
        out += d.digits.substr(0, static_cast<size_t>(d.kk));
        out += '.';
        out += d.digits.substr(static_cast<size_t>(d.kk));
    } else {
        // The value is below one, and -kk zeros follow the point: "25" with kk = -2 gives
        // "0.0025".
        out += "0.";
        out.append(static_cast<size_t>(-d.kk), '0');
        out += d.digits;
    }
    return out;
}

// Writes the exponent without a plus sign or padding: 1e20 gives "1e20" and 0.00000025 gives
// "2.5e-7".
std::string exponential(const Decimal& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.kk - 1);
    return out;
}

// json_hi and json_lo bound kk for positional output in the Json style only; outside them that
// style switches to an exponent. Non-finite values leave first, since decompose expects digits.
template <class F>
std::string format_impl(F value, FloatStyle style, int json_hi, int json_lo) {
    if (!std::isfinite(value)) return nonfinite(static_cast<double>(value));
    Decimal d = decompose(value);
    const int n = static_cast<int>(d.digits.size());
    switch (style) {
        case FloatStyle::Json: {
            const int k = d.kk - n;  // power of ten of the last digit
            // No fractional digits, so ".0" marks the value as a float. For double, 1e15 has kk =
            // 16 and is written out in full, while 1e16 has kk = 17 and becomes "1e16".
            if (k >= 0 && d.kk <= json_hi) return positional(d) + ".0";
            if (d.kk > 0 && d.kk <= json_hi) return positional(d);
            // Small values: for double, 0.00001 has kk = -4 and stays positional, while 0.000001
            // has kk = -5 and becomes "1e-6".
            if (d.kk > json_lo && d.kk <= 0) return positional(d);
            return exponential(d);
        }
        case FloatStyle::Plain:
            return positional(d);
        case FloatStyle::PlainPoint: {
            std::string s = positional(d);
            if (s.find('.') == std::string::npos) s += ".0";
            return s;
        }
        case FloatStyle::Debug: {
            // Compared in the value's own type. The float nearest to 1e-4 is slightly below the
            // double 1e-4, so widening it would push it out of the positional range.
            const F mag = std::fabs(value);
            if (mag == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
                std::string s = positional(d);
                if (s.find('.') == std::string::npos) s += ".0";
                return s;
            }
            return exponential(d);
        }
    }
    return positional(d);
}

// The upper-case form pads to two digits for raw bytes; the lower-case form is unpadded, for code
// points.
void append_hex(std::string& out, unsigned v, bool upper) {
    char buf[16];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%x", v);
    out += buf;
}


}  // namespace

std::string format_float(double value, FloatStyle style) { return format_impl(value, style, 16, -5); }
std::string format_float(float value, FloatStyle style) { return format_impl(value, style, 13, -6); }

// Chooses the length by the size of the code point, six bits per continuation byte: U+20AC becomes
// E2 82 AC. The value is not checked, so a surrogate would come out as three bytes that
// is_valid_utf8 refuses.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns the length of the well-formed sequence starting at `i`, or 0 if there is none; `i` must
// be inside the text. Callers have to handle 0 themselves, because adding it to an index would
// loop forever.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // counts as invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms and values past the end of Unicode: E0 80 80 would decode to 0, and
    // F4 90 80 80 to 0x110000. Two-byte overlong forms are already excluded by starting at C2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogates are code points of UTF-16 only; ED A0 80 would decode to D800.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// Escapes control characters (C0, DEL, C1) and bytes that are not UTF-8. In the quoted form
// the double quote and the backslash are escaped too; `keep_line_breaks` leaves '\n' as is.
void append_escaped(std::string& out, std::string_view text, bool quoted, bool keep_line_breaks) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\\x";
                append_hex(out, c, true);
                // Skips just the one bad byte, so a valid sequence right after it is still
                // recognised.
                ++i;
                continue;
            }
            // C1 control characters (U+0080..U+009F) are escaped like the C0 ones.
            if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                out += "\\u{";
                append_hex(out, static_cast<unsigned char>(text[i + 1]), false);
                out += '}';
            } else {
                out.append(text.substr(i, len));
            }
            i += len;
            continue;
        }
        ++i;
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n':
                out += keep_line_breaks ? "\n" : "\\n";
                break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    append_hex(out, c, false);
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

// Yields a single line in double quotes; inner quotes, backslashes and line breaks are escaped.
std::string quote_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true, false);
    out += '"';
    return out;
}

// Like quote_string, but without the surrounding quotes and with quotes and backslashes left
// alone; line breaks still become \n, so the result stays on one line.
std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false, false);
    return out;
}

// Differs from display_text only in keeping line breaks, for messages of several lines. A carriage
// return is escaped all the same.
std::string display_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false, true);
    return out;
}

std::string quote_path(const std::filesystem::path& path) { return quote_string(path.native()); }

std::string display_path(const std::filesystem::path& path) { return display_text(path.native()); }


// ---- lines, lossy UTF-8, numbers, environment ------------------------------------------

std::string utf8_lossy(std::string_view s) {
    // Replaces each maximal invalid subpart with one U+FFFD (the usual lossy decoding).
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // The allowed range of the second byte. Narrowing it for the leads E0, ED, F0 and F4
        // rejects overlong forms, surrogates and values above U+10FFFF at that byte, without
        // decoding the value.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Counts the bytes that fit, the lead included. For E2 82 41 it stops at k = 2: the first
        // two bytes become one U+FFFD and the "A" is read afresh.
        size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the loop moves on even when the lead byte stands alone.
        i += k;
    }
    return out;
}

// Splits at line feeds and drops the carriage return of a CRLF pair. A final line feed does not
// open another line: "a\r\nb\n" gives "a" and "b". Empty lines in between are kept, and empty text
// gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, stop - start);
        // Only a carriage return directly before a line feed belongs to the line end; one at the
        // end of an unterminated last line is kept.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string first_line(std::string_view text) {
    auto lines = split_lines(text);
    return lines.empty() ? std::string() : lines.front();
}

// Returns a view into the argument, so the text behind it must outlive the result. Text of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes outside A to Z pass through unchanged, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [ '.' digits ] [ (e|E) [sign] digits ], with at least one mantissa digit.
bool is_decimal_literal(std::string_view s) {
    size_t i = 0, n = s.size(), mantissa = 0;
    while (i < n && is_digit(s[i])) ++i, ++mantissa;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) ++i, ++mantissa;
    }
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
    if (mantissa == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over makes the text invalid, such as the "f" in "1.5f".
    return i == n;
}
}  // namespace

// The entire text must be one number; surrounding spaces are not skipped, so callers trim first.
// Besides decimal literals it takes "inf", "infinity" and "nan" in any case, each with an optional
// sign.
Result<float> parse_f32(std::string_view text) {
    if (text.empty()) return Error("cannot parse float from empty string");
    bool negative = false;
    std::string_view body = text;
    // The sign is removed here because from_chars does not accept a leading plus. Only one is
    // taken: "+-1" leaves "-1", which is no decimal literal and fails.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float value;
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        value = std::numeric_limits<float>::infinity();
    } else if (ascii_iequals(body, "nan")) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (is_decimal_literal(body)) {
        auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                         std::chars_format::general);
        if (ec == std::errc::result_out_of_range) {
            double wide = 0;
            std::from_chars(body.data(), body.data() + body.size(), wide,
                            std::chars_format::general);
            value = std::fabs(wide) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
        } else if (ec != std::errc() || ptr != body.data() + body.size()) {
            return Error("invalid float literal");
        }
    } else {
        return Error("invalid float literal");
    }
    // Negating at the end also covers infinity and keeps the sign of zero, so "-0" gives negative
    // zero.
    return negative ? -value : value;
}

// Keeps three cases apart: an unset variable gives a default result, a set one its text, which may
// be empty, and one that is not valid UTF-8 gives no text but raises the flag. The text is copied,
// since a later change of the environment may invalidate the pointer from getenv.
EnvText env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return {};
    if (!is_valid_utf8(v)) return {std::nullopt, true};
    return {std::string(v), false};
}

}  // namespace tarnwick
