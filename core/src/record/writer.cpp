/*
 * Builds JSON by appending to one string, out_, while a stack of open containers decides where
 * commas, line breaks and indentation go. Values pass through before_value for their separator;
 * key writes its own and sets after_key_ so that its value adds none. A failure does not stop the
 * writing: the first message is kept, and take returns it in place of the text.
 */
#include "tarnwick/record/writer.hpp"

#include <cmath>

#include "tarnwick/base/text.hpp"

namespace tarnwick::rec {

void JsonWriter::newline_indent(size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    // The key has already placed the comma and indentation. Clearing the flag here lets the next
    // array element get its own separator.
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

void JsonWriter::open(char bracket, bool array) {
    before_value();
    out_ += bracket;
    levels_.push_back(Level{array, false});
}

void JsonWriter::close(char bracket) {
    // Must be read before the pop. An empty container closes on the same line, as in []; otherwise
    // the bracket sits one step left of its items, 2 spaces against 4 at depth 2.
    const bool had = levels_.back().has_items;
    levels_.pop_back();
    if (pretty_ && had) newline_indent(levels_.size());
    out_ += bracket;
}

void JsonWriter::begin_object() { open('{', false); }

void JsonWriter::key(std::string_view name) {
    // Needs an open level: back() on an empty stack is undefined.
    Level& l = levels_.back();
    if (l.has_items) out_ += ',';
    l.has_items = true;
    if (pretty_) newline_indent(levels_.size());
    raw_string(name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('[', true); }
void JsonWriter::end_array() { close(']'); }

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
// Each float at its own precision: 0.1f is written 0.1, not 0.10000000149011612.
template <class F>
void JsonWriter::floating(F v) {
    before_value();
    if (!std::isfinite(v)) {
        if (!null_non_finite_) fail("cannot write a non-finite number (" + format_float(v, FloatStyle::Plain) + ") as JSON");
        out_ += "null";
        return;
    }
    out_ += format_float(v, FloatStyle::Json);
}
void JsonWriter::number(double v) { floating(v); }
void JsonWriter::number(float v) { floating(v); }

void JsonWriter::string(std::string_view v) {
    before_value();
    raw_string(v);
}

void JsonWriter::raw_string(std::string_view v) {
    if (!is_valid_utf8(v)) fail("string is not valid UTF-8");
    static const char* hex = "0123456789abcdef";
    std::string buf;
    buf.reserve(v.size() + 2);
    buf += '"';
    for (char ch : v) {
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
    // Checked ahead of raw_string's own check so that the message kept is the one about a path.
    if (!is_valid_utf8(p.native())) fail("path contains invalid UTF-8 characters");
    string(p.native());
}

void JsonWriter::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

// Callable only on an rvalue, since the text is moved out of the writer.
Result<std::string> JsonWriter::take() && {
    if (error_) return Error(*error_);
    return std::move(out_);
}

}  // namespace tarnwick::rec
