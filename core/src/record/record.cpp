/*
 * Reads JSON into tokens from raw text or from a parsed tree, rebuilds whole values from such
 * tokens, and writes values back as compact or indented text. Readers are pulled: the caller asks
 * for a token, enters a container, steps through its keys or elements and leaves it, and the
 * source checks syntax as it goes. The text source keeps a byte position, a nesting budget and a
 * flag for a colon still to be read; the tree source keeps a pending value and a stack of frames.
 * The writer collects output and its first error, which surfaces only in take.
 */
#include "tarnwick/record/record.hpp"

#include <charconv>
#include <cmath>

#include "tarnwick/base/text.hpp"

namespace tarnwick::rec {

// ---------------------------------------------------------------------------------------------
// Messages

std::string describe_token(const Token& t, const Dialect& dialect) {
    switch (t.kind) {
        case TokenKind::Null: return std::string(dialect.null_text);
        case TokenKind::Bool: return std::string("boolean `") + (t.b ? "true" : "false") + "`";
        case TokenKind::UInt: return "integer `" + std::to_string(t.u) + "`";
        case TokenKind::Int: return "integer `" + std::to_string(t.i) + "`";
        case TokenKind::Float: return "floating point `" + format_float(t.f, FloatStyle::PlainPoint) + "`";
        case TokenKind::String: return "string " + quote_string(t.s);
        case TokenKind::Object: return "map";
        case TokenKind::Array: return "sequence";
    }
    return "value";
}

// The source builds the error, so a text source adds its current position. Call this right after
// reading the token, before anything else moves the source on.
Error invalid_type(Source& src, const Token& token, std::string_view expected) {
    return src.fail("invalid type: " + describe_token(token, src.dialect()) + ", expected " + std::string(expected));
}

Error invalid_value(Source& src, const Token& token, std::string_view expected) {
    return src.fail("invalid value: " + describe_token(token, src.dialect()) + ", expected " + std::string(expected));
}

// Lists the accepted names for a message: a alone gives "`a`", a and b give "`a` or `b`", and a, b
// and c give "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string>& names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "`" + names[0] + "`";
    if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += "`" + names[k] + "`";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON text

namespace {
const Dialect kJsonTextDialect{"null", true, true};
const Dialect kJsonTreeDialect{"null", false, false};

// Bytes are returned as 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int kEof = -1;

// These four are the only whitespace JSON allows; isspace would also accept vertical tab and form
// feed.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Picks the sequence length by range and puts six bits in each trailing byte. U+00E9 is below
// 0x800, so it becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. The caller has to keep surrogate
// halves out, as they are not checked here.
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
}  // namespace

const Dialect& JsonTextSource::dialect() const { return kJsonTextDialect; }

// Skips whitespace for good but leaves the character it returns unread. The cast to unsigned char
// keeps bytes from 0x80 up from turning negative and colliding with kEof.
int JsonTextSource::peek_ws() {
    while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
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

Error JsonTextSource::fail(std::string message) { return fail_at(i_, std::move(message)); }
Error JsonTextSource::fail_peek(std::string message) { return fail_at(std::min(s_.size(), i_ + 1), std::move(message)); }

// Consumes the colon that next_key or enum_begin left behind. The calls that start a value run
// this first, and because the flag is cleared, running it again for the same value does nothing.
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

// Matches the rest of a literal whose first letter the caller has only peeked at. It does not look
// past the word: in "nullx" the x is left for the next structural check, or for finish, to reject.
Status JsonTextSource::ident(std::string_view word) {
    ++i_;  // first letter already seen
    for (size_t k = 1; k < word.size(); ++k) {
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        const char c = s_[i_++];
        if (c != word[k]) return fail("expected ident");
    }
    return {};
}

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
        // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and 14
        // * 16 + 9 = 233.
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
                        // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600, and the largest pair gives 0x10FFFF, so the
                        // four-byte form is always enough.
                        n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
                    }
                    append_utf8(out, n);
                    break;
                }
                default: return fail("invalid escape");
            }
            continue;
        }
        // JSON requires control characters inside strings to be escaped, so a raw line break ends
        // up here too.
        if (c < 0x20) {
            ++i_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // A multi-byte character is copied whole once its length is known; a length of zero is
            // treated as malformed input. This keeps bad bytes out of the decoded string.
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
    const size_t start = i_;
    bool negative = false;
    // The caller has already seen a minus or a digit at i_. After a minus the next byte must be
    // checked here, since the code below indexes s_[i_] without a bounds test.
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
        // JSON forbids leading zeros, so "01" is an error rather than 1 or two tokens.
        if (digit_at(i_)) return fail_peek("invalid number");
    } else {
        while (digit_at(i_)) ++i_;
    }
    const size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        // A point needs at least one digit after it: "1." at the end of the text reports EOF,
        // while "1.x" is an invalid number.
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
        // Parsing the magnitude without its sign lets one unsigned conversion serve both signs. If
        // it overflows, control falls through to the double conversion.
        auto r = std::from_chars(digits, s_.data() + int_end, mag);
        if (r.ec == std::errc()) {
            if (!negative) {
                t.kind = TokenKind::UInt;
                t.u = mag;
                return t;
            }
            // The negative range reaches one further than the positive one, hence the + 1, which
            // admits 9223372036854775808 as a magnitude. Zero is excluded because an integer
            // cannot keep the sign of -0.
            if (mag != 0 && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                t.kind = TokenKind::Int;
                // The subtraction is unsigned and wraps by definition: for "-5" it gives 2^64 - 5,
                // which converts to -5. Negating a signed value instead would overflow for the
                // smallest int64_t.
                t.i = static_cast<int64_t>(0 - mag);
                return t;
            }
        }
        // -0 and integers beyond 64 bits are floats.
    }
    double v = 0;
    // This range starts at the sign, unlike the integer attempt, so the result is already negative
    // where it should be.
    auto r = std::from_chars(b, e, v);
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

// Scalars are consumed completely, but for a container the opening bracket stays unread so that
// enter_object or enter_array can take it. The hint makes no difference here, because JSON text
// shows its own types.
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
        case '[': t.kind = TokenKind::Array; return t;
        case '{': t.kind = TokenKind::Object; return t;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
            return fail_peek("expected value");
    }
}

// An n commits to the literal, so any other word starting with it is an error, not false. When the
// result is false the value is still unread, though its colon may already have been consumed; next
// copes with that because the flag is cleared.
Result<bool> JsonTextSource::take_null() {
    TRY(value_prefix());
    if (peek_ws() != 'n') return false;
    TRY(ident("null"));
    return true;
}

// Skipping still parses everything, so malformed content is reported even when nobody wants the
// value. The recursion is bounded because entering a container fails once the nesting budget is
// spent.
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
    // A budget of N allows N - 1 containers open at once, because the one that brings it to zero
    // is refused. The normal closing calls give their level back, so siblings do not add up.
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    // The new entry records that no member has been seen yet, which tells step_past_separator
    // whether a comma is due.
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
    // In "[1,2]" the second step takes this branch and moves from the comma to the 2.
    if (c == ',' && !first_.back()) {
        ++i_;
        c = peek_ws();
    } else if (first_.back()) {
        // No comma may come before the first member. In "[,1]" the comma is returned as if it
        // started the member, and the caller's value or key check rejects it.
        first_.back() = false;
    } else {
        return fail_peek(expected_separator);
    }
    // Reached after a comma, as in "[1,]"; the callers have already dealt with a closing bracket
    // that follows no comma.
    if (c == close) return fail_peek("trailing comma");
    if (c == kEof) return fail_peek("EOF while parsing a value");
    return c;
}

Result<std::optional<std::string>> JsonTextSource::next_key() {
    // The brace is left unread at the end, because leave_object has to consume it and restore the
    // nesting state.
    if (peek_ws() == '}') return std::optional<std::string>{};
    TRY_ASSIGN(const int c, step_past_separator('}', "EOF while parsing an object", "expected `,` or `}`"));
    if (c != '"') return fail_peek("key must be a string");
    ++i_;
    std::string key;
    TRY(parse_string(key));
    // The colon is checked only when the value is read. Each key's value must therefore be read or
    // skipped before the next call, which would otherwise meet the colon where it wants a comma or
    // brace.
    pending_colon_ = true;
    return std::optional<std::string>(std::move(key));
}

// Succeeds only at the closing brace, so a caller that stops before the last key gets an error,
// not a silent skip.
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

// True means the source stands at the start of an element that must now be read. Calling again
// without reading it fails, because no comma follows yet.
Result<bool> JsonTextSource::next_element() {
    if (peek_ws() == ']') return false;
    TRY(step_past_separator(']', "EOF while parsing a list", "expected `,` or `]`"));
    return true;
}

// Closes an array and reports elements the caller did not take. Looking past a comma separates
// "[1,2,]", a trailing comma, from "[1,2,3]" after two reads, where the 3 is reported as trailing
// characters.
Status JsonTextSource::close_seq() {
    int c = peek_ws();
    if (c == ']') {
        ++i_;
        ++remaining_depth_;
        first_.pop_back();
        return {};
    }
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

// Accepts a bare string, which is a name without content, or an object whose first key is the
// name. In the object form the content is still to be read, and enum_end must follow it.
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
        // This wrapper uses up nesting budget like any other object but pushes nothing on first_,
        // as no commas are expected in it. It must be closed with enum_end, since leave_object
        // would pop the entry of an outer container.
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
    TRY_ASSIGN(Token t, next(Hint::Unit));
    return invalid_type(*this, t, "unit");
}

// A second key is rejected here: after the content of {"a":1,"b":2} the comma is not a closing
// brace.
Status JsonTextSource::enum_end() {
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        ++remaining_depth_;
        return {};
    }
    if (c == kEof) return fail("EOF while parsing an object");
    return fail("expected value");
}

// Whitespace after the value is fine, but anything else means the text held more than one value.
Status JsonTextSource::finish() {
    if (peek_ws() != kEof) return fail_peek("trailing characters");
    return {};
}

// ---------------------------------------------------------------------------------------------
// JSON tree

const Dialect& JsonTreeSource::dialect() const { return kJsonTreeDialect; }

// Tree errors carry no position, unlike those of the text source, because the tree keeps no link
// to any text.
Error JsonTreeSource::fail(std::string message) { return Error(std::move(message)); }

Result<Token> JsonTreeSource::next(Hint) {
    if (!cur_) return fail("no value to read");
    const nlohmann::json& v = *cur_;
    Token t;
    switch (v.type()) {
        case nlohmann::json::value_t::null: t.kind = TokenKind::Null; break;
        case nlohmann::json::value_t::boolean: t.kind = TokenKind::Bool; t.b = v.get<bool>(); break;
        case nlohmann::json::value_t::number_unsigned: t.kind = TokenKind::UInt; t.u = v.get<uint64_t>(); break;
        case nlohmann::json::value_t::number_integer: {
            const int64_t i = v.get<int64_t>();
            if (i >= 0) {
                t.kind = TokenKind::UInt;
                t.u = static_cast<uint64_t>(i);
            } else {
                t.kind = TokenKind::Int;
                t.i = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float: t.kind = TokenKind::Float; t.f = v.get<double>(); break;
        case nlohmann::json::value_t::string: t.kind = TokenKind::String; t.s = v.get<std::string>(); break;
        // Containers return early and skip the reset of cur_ below; without a pending value
        // enter_array and enter_object would fail.
        case nlohmann::json::value_t::array: t.kind = TokenKind::Array; return t;
        case nlohmann::json::value_t::object: t.kind = TokenKind::Object; return t;
        default: return fail("unsupported JSON value");
    }
    cur_ = nullptr;
    return t;
}

Result<bool> JsonTreeSource::take_null() {
    if (cur_ && cur_->is_null()) {
        cur_ = nullptr;
        return true;
    }
    return false;
}

Status JsonTreeSource::skip_value() {
    cur_ = nullptr;
    return {};
}

Status JsonTreeSource::enter_object() {
    if (!cur_ || !cur_->is_object()) return fail("expected an object");
    // The iterator serves objects and the index serves arrays; both start at the beginning, so one
    // frame type covers either kind.
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

Result<std::optional<std::string>> JsonTreeSource::next_key() {
    Frame& f = stack_.back();
    if (f.it == f.node->end()) return std::optional<std::string>{};
    std::string key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string>(std::move(key));
}

// Keys not yet visited are dropped without an error, whereas the text source insists on standing
// at the closing brace.
Status JsonTreeSource::leave_object() {
    stack_.pop_back();
    return {};
}
void JsonTreeSource::abandon_object() {}

Status JsonTreeSource::enter_array() {
    if (!cur_ || !cur_->is_array()) return fail("expected an array");
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

Result<bool> JsonTreeSource::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
}

Status JsonTreeSource::leave_array() {
    stack_.pop_back();
    return {};
}

Status JsonTreeSource::end_array_form() {
    const Frame f = stack_.back();
    // The frame goes before the length check, so the stack is back at the outer container even
    // when the check fails.
    stack_.pop_back();
    if (f.index < f.node->size())
        return fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
    return {};
}
void JsonTreeSource::abandon_array() {}

Result<EnumHead> JsonTreeSource::enum_begin() {
    if (!cur_) return fail("no value to read");
    const nlohmann::json& v = *cur_;
    EnumHead head;
    if (v.is_string()) {
        head.name = v.get<std::string>();
        cur_ = nullptr;
        return head;
    }
    if (v.is_object()) {
        if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
        head.name = v.begin().key();
        head.has_content = true;
        cur_ = &v.begin().value();
        return head;
    }
    // Neither form fits, so the value is read as a token just to describe it: the number 5 gives
    // "invalid type: integer `5`, expected string or map".
    TRY_ASSIGN(Token t, next(Hint::Enum));
    return invalid_type(*this, t, "string or map");
}

Status JsonTreeSource::enum_unit_content() {
    TRY_ASSIGN(bool is_null, take_null());
    if (is_null) return {};
    TRY_ASSIGN(Token t, next(Hint::Unit));
    return invalid_type(*this, t, "unit");
}

Status JsonTreeSource::enum_end() { return {}; }
Status JsonTreeSource::finish() { return {}; }

// ---------------------------------------------------------------------------------------------
// Any value

namespace {
// Builds a tree by recursion from whatever the source delivers. Containers are filled in a local
// and moved to out only after they close, so a failure part way leaves the caller's value as it
// was.
template <class J>
Status read_any_impl(Source& src, J& out) {
    TRY_ASSIGN(Token t, src.next(Hint::Any));
    switch (t.kind) {
        case TokenKind::Null: out = nullptr; return {};
        case TokenKind::Bool: out = t.b; return {};
        case TokenKind::UInt: out = t.u; return {};
        case TokenKind::Int: out = t.i; return {};
        case TokenKind::Float: out = t.f; return {};
        case TokenKind::String: out = std::move(t.s); return {};
        case TokenKind::Object: {
            TRY(src.enter_object());
            J obj = J::object();
            for (;;) {
                TRY_ASSIGN(std::optional<std::string> key, src.next_key());
                if (!key) break;
                J child;
                TRY(read_any_impl(src, child));
                // A repeated key overwrites the earlier value. Reading {"a":1,"b":2,"a":3} into an
                // ordered tree gives a as 3, still ahead of b.
                obj[*key] = std::move(child);
            }
            TRY(src.leave_object());
            out = std::move(obj);
            return {};
        }
        case TokenKind::Array: {
            TRY(src.enter_array());
            J arr = J::array();
            for (;;) {
                TRY_ASSIGN(bool more, src.next_element());
                if (!more) break;
                J child;
                TRY(read_any_impl(src, child));
                arr.push_back(std::move(child));
            }
            TRY(src.leave_array());
            out = std::move(arr);
            return {};
        }
    }
    return {};
}

// Members come out in the tree's own order, which is sorted by key for json and by insertion for
// ordered_json.
template <class J>
void write_any_impl(JsonWriter& w, const J& v) {
    switch (v.type()) {
        case J::value_t::null: w.null(); return;
        case J::value_t::boolean: w.boolean(v.template get<bool>()); return;
        case J::value_t::number_unsigned: w.uint(v.template get<uint64_t>()); return;
        case J::value_t::number_integer: w.sint(v.template get<int64_t>()); return;
        case J::value_t::number_float: w.number(v.template get<double>()); return;
        case J::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
        case J::value_t::array:
            w.begin_array();
            for (const auto& x : v) write_any_impl(w, x);
            w.end_array();
            return;
        case J::value_t::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_any_impl(w, it.value());
            }
            w.end_object();
            return;
        // Nothing is written for such a value, but the recorded error makes take fail, so the gap
        // never reaches a caller as output.
        default: w.fail("binary values have no JSON form"); return;
    }
}
}  // namespace

Status read_any(Source& src, nlohmann::json& out) { return read_any_impl(src, out); }
Status read_any(Source& src, nlohmann::ordered_json& out) { return read_any_impl(src, out); }
void write_any(JsonWriter& w, const nlohmann::json& v) { write_any_impl(w, v); }
void write_any(JsonWriter& w, const nlohmann::ordered_json& v) { write_any_impl(w, v); }

// ---------------------------------------------------------------------------------------------
// Writer

void JsonWriter::newline_indent(size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// Puts the separator in front of a value. After a key there is nothing to do, since key already
// wrote the comma and colon; at the top level there is nothing to separate. In an array, the
// second value gets a comma, then the line break if pretty.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.has_items) out_ += ',';
    l.has_items = true;
    if (pretty_) newline_indent(levels_.size());
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back(Level{false, false});
}

// Needs an open object, because it uses the innermost level unchecked. It marks the level as
// having items itself, as before_value skips that step for the value that follows.
void JsonWriter::key(std::string_view name) {
    Level& l = levels_.back();
    if (l.has_items) out_ += ',';
    l.has_items = true;
    if (pretty_) newline_indent(levels_.size());
    raw_string(name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::end_object() {
    // The flag is read before the pop, and the indent uses the depth after it, so the brace lines
    // up with the line that opened the object. An empty object stays "{}" even when pretty.
    const bool had = levels_.back().has_items;
    levels_.pop_back();
    if (pretty_ && had) newline_indent(levels_.size());
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{true, false});
}

void JsonWriter::end_array() {
    const bool had = levels_.back().has_items;
    levels_.pop_back();
    if (pretty_ && had) newline_indent(levels_.size());
    out_ += ']';
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}
void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void JsonWriter::uint(uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}
void JsonWriter::sint(int64_t v) {
    before_value();
    out_ += std::to_string(v);
}
void JsonWriter::number(double v) {
    before_value();
    if (!std::isfinite(v)) {
        // The null below is written in either case so that writing can go on; without the option,
        // the recorded error makes take discard the text.
        if (!null_non_finite_) fail("cannot write a non-finite number (" + format_float(v, FloatStyle::Plain) + ") as JSON");
        out_ += "null";
        return;
    }
    out_ += format_float(v, FloatStyle::Json);
}
void JsonWriter::number(float v) {
    before_value();
    if (!std::isfinite(v)) {
        if (!null_non_finite_) fail("cannot write a non-finite number (" + format_float(v, FloatStyle::Plain) + ") as JSON");
        out_ += "null";
        return;
    }
    // The value stays a float up to this call. Widened to double first, 0.1f would be
    // 0.10000000149011612.
    out_ += format_float(v, FloatStyle::Json);
}

void JsonWriter::string(std::string_view v) {
    before_value();
    raw_string(v);
}

void JsonWriter::raw_string(std::string_view v) {
    // The error is only recorded and the bytes are still appended, since take will refuse the
    // whole result anyway.
    if (!is_valid_utf8(v)) fail("string is not valid UTF-8");
    static const char* hex = "0123456789abcdef";
    std::string buf;
    buf.reserve(v.size() + 2);
    buf += '"';
    for (char ch : v) {
        // Where char is signed, the bytes of multi-byte characters are negative and would pass the
        // c < 0x20 test below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': buf += "\\\""; break;
            case '\\': buf += "\\\\"; break;
            case '\n': buf += "\\n"; break;
            case '\r': buf += "\\r"; break;
            case '\t': buf += "\\t"; break;
            case '\b': buf += "\\b"; break;
            case '\f': buf += "\\f"; break;
            default:
                if (c < 0x20) {
                    buf += "\\u00";
                    buf += hex[c >> 4];
                    buf += hex[c & 0xF];
                } else {
                    buf += ch;
                }
        }
    }
    buf += '"';
    out_ += buf;
}

void JsonWriter::path(const std::filesystem::path& p) {
    // This must come before string, which would record its own error for the same bytes. Only the
    // first error is kept, so the message names the path.
    if (!is_valid_utf8(p.native())) fail("path contains invalid UTF-8 characters");
    string(p.native());
}

void JsonWriter::fail(std::string message) {
    // Later errors are often consequences of the first, so only the first is kept.
    if (!error_) error_ = std::move(message);
}

// Errors from the writing calls come out here and nowhere else. Taking moves the text out, so it
// is called on an expiring writer that is not used again.
Result<std::string> JsonWriter::take() && {
    if (error_) return Error(*error_);
    return std::move(out_);
}

}  // namespace tarnwick::rec
