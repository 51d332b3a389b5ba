/*
 * A pull parser for JSON text: callers ask for one token, key or element at a time, and the cursor
 * i_ moves forward through s_ without a tree being built. For a container, next() only reports the
 * kind; the caller then enters it, loops over next_key or next_element until it gives nothing
 * more, and leaves it. Three pieces of state tie these calls together: pending_colon_ says a key
 * was read and its colon is still due, first_ holds one flag per open object or array, and
 * remaining_depth_ limits nesting. After the top-level value, finish() checks that only blanks
 * remain.
 */
#include "tarnwick/record/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tarnwick/base/text.hpp"

namespace tarnwick::rec {

namespace {
const Dialect kJsonTextDialect{"null", true, true};

// Outside the 0 to 255 range of a byte, so it can't be mistaken for input.
constexpr int kEof = -1;

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const Dialect& JsonTextSource::dialect() const { return kJsonTextDialect; }

int JsonTextSource::peek_ws() {
    while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
    // The cast keeps a 0xFF byte at 255; as a signed char it would equal kEof.
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof;
}

// Line from 1; column = bytes of that line before `index` (so the column of the last byte
// read, counted from 1).
Error JsonTextSource::fail_at(size_t index, std::string message) {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < index && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return Error(std::move(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(index - line_start));
}

// fail is for a byte already consumed, fail_peek for one only looked at, so it counts one further
// but never past the end of the text.
Error JsonTextSource::fail(std::string message) { return fail_at(i_, std::move(message)); }
Error JsonTextSource::fail_peek(std::string message) { return fail_at(std::min(s_.size(), i_ + 1), std::move(message)); }

// Each way of reading a value starts here, so the colon after a key is checked when the value is
// asked for, not in next_key.
Status JsonTextSource::value_prefix() {
    if (!pending_colon_) return {};
    pending_colon_ = false;
    int c = peek_ws();
    if (c == ':') {
        ++i_;
        return {};
    }
    if (c == kEof) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

// Does not look past the word: in "[nullx]" the null is accepted and the x is rejected by the
// following next_element.
Status JsonTextSource::ident(std::string_view word) {
    ++i_;  // first letter already seen
    for (size_t k = 1; k < word.size(); ++k) {
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        const char c = s_[i_++];
        if (c != word[k]) return fail("expected ident");
    }
    return {};
}

// Reads exactly four digits of either case: "00e9" gives 14 * 16 + 9 = 233.
Result<uint32_t> JsonTextSource::hex4() {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const char c = s_[i_++];
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return fail("invalid escape");
        n = n * 16 + d;
    }
    return n;
}

// Called with i_ just after the opening quote; leaves i_ after the closing quote.
Status JsonTextSource::parse_string(std::string& out) {
    out.clear();
    for (;;) {
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    TRY_ASSIGN(uint32_t n, hex4());
                    // A low surrogate is valid only as the second half of a pair, which the branch
                    // below reads in one go.
                    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (n >= 0xD800 && n <= 0xDBFF) {
                        if (i_ >= s_.size()) return fail("EOF while parsing a string");
                        if (s_[i_] != '\\') return fail("lone leading surrogate in hex escape");
                        ++i_;
                        if (i_ >= s_.size()) return fail("EOF while parsing a string");
                        if (s_[i_] != 'u') return fail("unexpected end of hex escape");
                        ++i_;
                        TRY_ASSIGN(uint32_t n2, hex4());
                        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
                    }
                    append_utf8(out, n);
                    break;
                }
                default: return fail("invalid escape");
            }
            continue;
        }
        if (c < 0x20) {
            ++i_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // Multi-byte characters are checked and copied whole; a length of 0 is treated as
            // malformed, so bad UTF-8 is refused rather than passed on.
            const size_t len = utf8_sequence_length(s_, i_);
            if (len == 0) {
                ++i_;
                return fail("invalid unicode code point");
            }
            out.append(s_.substr(i_, len));
            i_ += len;
            continue;
        }
        out += static_cast<char>(c);
        ++i_;
    }
}

// Integers without fraction or exponent: non-negative ones as UInt, negative ones as Int;
// anything else (or beyond 64 bits) as Float.
Result<Token> JsonTextSource::parse_number() {
    // The caller has already seen a '-' or a digit here, which is why s_[i_] can be read without a
    // bounds check.
    const size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
        negative = true;
        ++i_;
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        const char c = s_[i_];
        if (c < '0' || c > '9') {
            ++i_;
            return fail("invalid number");
        }
    }
    auto digit_at = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[i_] == '0') {
        ++i_;
        // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
        if (digit_at(i_)) return fail_peek("invalid number");
    } else {
        while (digit_at(i_)) ++i_;
    }
    const size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        if (!digit_at(i_)) {
            if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
            return fail_peek("invalid number");
        }
        while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (!digit_at(i_)) {
            if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
            return fail_peek("invalid number");
        }
        while (digit_at(i_)) ++i_;
    }
    Token t;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
        const char* digits = s_.data() + (negative ? start + 1 : start);
        uint64_t mag = 0;
        // Parses the digits without the sign. 18446744073709551615 still fits; one more fails here
        // and falls through to the float path.
        auto r = std::from_chars(digits, s_.data() + int_end, mag);
        if (r.ec == std::errc()) {
            if (!negative) {
                t.kind = TokenKind::UInt;
                t.u = mag;
                return t;
            }
            // The negative range reaches one further than the positive: -9223372036854775808 is an
            // Int, while -9223372036854775809 becomes a Float. Zero is excluded so that -0 keeps
            // its sign as a float.
            if (mag != 0 && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                t.kind = TokenKind::Int;
                // Negated while unsigned, where wrapping is defined; negating 2^63 as an int64_t
                // would overflow.
                t.i = static_cast<int64_t>(0 - mag);
                return t;
            }
        }
        // -0 and integers beyond 64 bits are floats.
    }
    double v = 0;
    auto r = std::from_chars(b, e, v);
    // from_chars gives the same error for too large and too small, so strtod tells them apart:
    // 1e400 comes back infinite and fails, 1e-400 comes back as zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no value.
        double probe = std::strtod(std::string(b, e).c_str(), nullptr);
        if (std::isinf(probe)) return fail("number out of range");
        v = probe;
    } else if (r.ec != std::errc()) {
        return fail("invalid number");
    }
    t.kind = TokenKind::Float;
    t.f = v;
    return t;
}

// The hint is ignored, as JSON text shows the kind of a value by its first character.
Result<Token> JsonTextSource::next(Hint) {
    TRY(value_prefix());
    const int c = peek_ws();
    Token t;
    switch (c) {
        case kEof: return fail_peek("EOF while parsing a value");
        case 'n': TRY(ident("null")); t.kind = TokenKind::Null; return t;
        case 't': TRY(ident("true")); t.kind = TokenKind::Bool; t.b = true; return t;
        case 'f': TRY(ident("false")); t.kind = TokenKind::Bool; t.b = false; return t;
        case '"':
            ++i_;
            TRY(parse_string(t.s));
            t.kind = TokenKind::String;
            return t;
        // The bracket is left unread for open(), which checks it and counts the depth.
        case '[': t.kind = TokenKind::Array; return t;
        case '{': t.kind = TokenKind::Object; return t;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
            return fail_peek("expected value");
    }
}

// On false the value itself is untouched but its colon is consumed, so a following next() or enter
// call carries on correctly. A leading 'n' commits to null: "nul" is an error, not false.
Result<bool> JsonTextSource::take_null() {
    TRY(value_prefix());
    if (peek_ws() != 'n') return false;
    TRY(ident("null"));
    return true;
}

// next() already consumes scalars; containers are walked member by member, so skipped content is
// still checked for syntax, and the depth limit bounds this recursion.
Status JsonTextSource::skip_value() {
    TRY_ASSIGN(Token t, next(Hint::Any));
    if (t.kind == TokenKind::Object) {
        TRY(enter_object());
        for (;;) {
            TRY_ASSIGN(std::optional<std::string> key, next_key());
            if (!key) break;
            TRY(skip_value());
        }
        return leave_object();
    }
    if (t.kind == TokenKind::Array) {
        TRY(enter_array());
        for (;;) {
            TRY_ASSIGN(bool more, next_element());
            if (!more) break;
            TRY(skip_value());
        }
        return leave_array();
    }
    return {};
}

Status JsonTextSource::open(char bracket) {
    TRY(value_prefix());
    if (peek_ws() != bracket) return fail_peek("expected value");
    // Fails on reaching zero, so with 4 left three nested containers open and the fourth is
    // refused. The closing calls give the level back.
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    // True until the first member is stepped to, so that no comma is expected before it.
    first_.push_back(true);
    return {};
}

Status JsonTextSource::enter_object() { return open('{'); }
Status JsonTextSource::enter_array() { return open('['); }

// Before the next member of the innermost object or array (not at its closing bracket):
// consumes the comma that must separate it from the previous one, and gives the character
// that starts the member.
Result<int> JsonTextSource::step_past_separator(char close, const char* eof_in_container,
                                                const char* expected_separator) {
    int c = peek_ws();
    if (c == kEof) return fail_peek(eof_in_container);
    // In "[1 2]" the 2 meets a cleared flag and no comma, which is an error. In "[,1]" the flag is
    // still set, so the comma is returned as the member's first character and rejected by whoever
    // reads it.
    if (c == ',' && !first_.back()) {
        ++i_;
        c = peek_ws();
    } else if (first_.back()) {
        first_.back() = false;
    } else {
        return fail_peek(expected_separator);
    }
    // Callers test for the closing bracket first, so it can only turn up here after a comma.
    if (c == close) return fail_peek("trailing comma");
    if (c == kEof) return fail_peek("EOF while parsing a value");
    return c;
}

Result<std::optional<std::string>> JsonTextSource::next_key() {
    // The brace stays unread; leave_object consumes it and restores the depth.
    if (peek_ws() == '}') return std::optional<std::string>{};
    TRY_ASSIGN(const int c, step_past_separator('}', "EOF while parsing an object", "expected `,` or `}`"));
    if (c != '"') return fail_peek("key must be a string");
    ++i_;
    std::string key;
    TRY(parse_string(key));
    // Makes the next value read demand the colon.
    pending_colon_ = true;
    return std::optional<std::string>(std::move(key));
}

Status JsonTextSource::leave_object() {
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        ++remaining_depth_;
        first_.pop_back();
        return {};
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == kEof) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

void JsonTextSource::abandon_object() {
    pending_colon_ = false;
    if (peek_ws() == '}') ++i_;
}

Result<bool> JsonTextSource::next_element() {
    if (peek_ws() == ']') return false;
    // Only the check matters here: the element's first character is dropped from the result but
    // remains at the cursor.
    TRY(step_past_separator(']', "EOF while parsing a list", "expected `,` or `]`"));
    return true;
}

Status JsonTextSource::close_seq() {
    int c = peek_ws();
    if (c == ']') {
        ++i_;
        ++remaining_depth_;
        first_.pop_back();
        return {};
    }
    // Reached when the caller stops before the array ends: after two elements of "[1,2,3]" the
    // error is trailing characters, while "[1,2,]" reports a trailing comma.
    if (c == ',') {
        ++i_;
        if (peek_ws() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c == kEof) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

Status JsonTextSource::leave_array() { return close_seq(); }
Status JsonTextSource::end_array_form() { return close_seq(); }

void JsonTextSource::abandon_array() {
    if (peek_ws() == ']') ++i_;
}

// Accepts two forms: "Name" alone, or {"Name": content}. Only the second sets has_content, and the
// caller must then read the content and call enum_end.
Result<EnumHead> JsonTextSource::enum_begin() {
    TRY(value_prefix());
    const int c = peek_ws();
    EnumHead head;
    if (c == '"') {
        ++i_;
        TRY(parse_string(head.name));
        return head;
    }
    if (c == '{') {
        // Counts as a nesting level but pushes nothing on first_: the object holds a single
        // member, so no separators are tracked, and enum_end accordingly pops nothing.
        if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
        ++i_;
        const int k = peek_ws();
        if (k == kEof) return fail_peek("EOF while parsing a value");
        if (k != '"') return fail_peek(k == '}' ? "expected value" : "key must be a string");
        ++i_;
        TRY(parse_string(head.name));
        pending_colon_ = true;
        head.has_content = true;
        return head;
    }
    if (c == kEof) return fail_peek("EOF while parsing a value");
    return fail_peek("expected value");
}

Status JsonTextSource::enum_unit_content() {
    TRY_ASSIGN(bool is_null, take_null());
    if (is_null) return {};
    // The value is not null, so it is read only to name its kind in the error.
    TRY_ASSIGN(Token t, next(Hint::Unit));
    return invalid_type(*this, t, "unit");
}

Status JsonTextSource::enum_end() {
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        ++remaining_depth_;
        return {};
    }
    if (c == kEof) return fail("EOF while parsing an object");
    // A second member ends up here: in {"A":1,"B":2} the comma after 1 is refused.
    return fail("expected value");
}

Status JsonTextSource::finish() {
    // Blanks may follow the top-level value, but "1 2" is rejected.
    if (peek_ws() != kEof) return fail_peek("trailing characters");
    return {};
}

}  // namespace tarnwick::rec
