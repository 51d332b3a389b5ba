#include "record/toml_outline.hpp"

#include "tarnwick/base/text.hpp"

namespace tarnwick::rec::toml_outline {

namespace {

bool ends_bare_key(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']':
        case '{': case '}': case ',': case '#': case '"': case '\'': return true;
        default: return false;
    }
}

bool ends_bare_value(char c) {
    switch (c) {
        case ',': case ']': case '}': case '#': case '\r': case '\n': return true;
        default: return false;
    }
}

// Walks the text statement by statement. `visit(key, depth)` is called for every key and
// header (depth: the level of the value the key names, or of the header's table) and stops
// the walk by returning false; `deep(place)` is called once when an array or inline table
// opens beyond the limit, which also stops the walk.
template <class Visit, class Deep>
class Walker {
public:
    Walker(std::string_view text, size_t limit, Visit& visit, Deep& deep)
        : t_(text), limit_(limit), visit_(visit), deep_(deep) {}

    void run() {
        std::vector<std::string> header;
        size_t header_depth = 0;
        while (!stopped_) {
            skip_blank_lines();
            if (eof()) return;
            const size_t before = i_;
            if (peek() == '[') {
                KeyUse k;
                k.start = p_;
                k.offset = i_;
                k.header = true;
                advance();
                const bool array = peek() == '[';
                k.array_header = array;
                if (array) advance();
                read_key(k);
                header = k.parts;
                header_depth = k.parts.size() + (array ? 1 : 0);
                if (!visit_(k, header_depth)) return stop();
            } else {
                KeyUse k;
                read_key(k);
                k.table = header;
                const size_t depth = header_depth + k.parts.size();
                if (!k.parts.empty() && !visit_(k, depth)) return stop();
                skip_spaces();
                if (peek() == '=') {
                    advance();
                    read_value(depth);
                }
            }
            // After a statement only a comment may follow on its line; whatever else stands
            // there the library refuses, so it is passed over.
            skip_line();
            if (i_ == before) advance();
        }
    }

private:
    bool eof() const { return i_ >= t_.size(); }
    char peek(size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
    bool at(std::string_view s) const { return t_.substr(i_, s.size()) == s; }

    void advance() {
        const char c = t_[i_++];
        if (c == '\n') {
            ++p_.line;
            p_.column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++p_.column;
        }
    }
    void advance(size_t n) {
        for (size_t k = 0; k < n && !eof(); ++k) advance();
    }
    void stop() { stopped_ = true; }

    void skip_spaces() {
        while (peek() == ' ' || peek() == '\t') advance();
    }
    void skip_comment() {
        if (peek() != '#') return;
        while (!eof() && peek() != '\n') advance();
    }
    void skip_line() {
        while (!eof() && peek() != '\n') advance();
    }
    // Blanks, line breaks and comments.
    void skip_blank_lines() {
        for (;;) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') advance();
            else if (c == '#') skip_comment();
            else return;
        }
    }

    uint32_t read_hex(size_t digits) {
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
            const char c = peek();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else break;
            v = v * 16 + static_cast<uint32_t>(d);
            advance();
        }
        return v;
    }

    // A string of any of the four kinds, its quotes included; its value when `out` is given.
    void read_string(std::string* out) {
        const char q = peek();
        const bool basic = q == '"';
        const bool multi = basic ? at("\"\"\"") : at("'''");
        advance(multi ? 3 : 1);
        for (;;) {
            if (eof()) return;
            const char c = peek();
            if (c == q) {
                if (!multi) {
                    advance();
                    return;
                }
                if (at(basic ? "\"\"\"" : "'''")) {
                    // Up to two quotes may stand just before the closing three.
                    size_t run = 0;
                    while (peek(run) == q) ++run;
                    const size_t extra = std::min<size_t>(run - 3, 2);
                    if (out) out->append(extra, q);
                    advance(extra + 3);
                    return;
                }
            }
            if (!multi && c == '\n') return;  // unterminated: the library says so
            if (basic && c == '\\') {
                advance();
                const char e = peek();
                if (eof()) return;
                if (multi && (e == ' ' || e == '\t' || e == '\r' || e == '\n')) {
                    // A line-ending backslash drops the break and the blanks after it.
                    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') advance();
                    continue;
                }
                advance();
                if (!out) {
                    continue;
                }
                switch (e) {
                    case 'b': *out += '\b'; break;
                    case 't': *out += '\t'; break;
                    case 'n': *out += '\n'; break;
                    case 'f': *out += '\f'; break;
                    case 'r': *out += '\r'; break;
                    case 'e': *out += '\x1b'; break;
                    case 'x': append_utf8(*out, read_hex(2)); break;
                    case 'u': append_utf8(*out, read_hex(4)); break;
                    case 'U': append_utf8(*out, read_hex(8)); break;
                    default: *out += e; break;
                }
                continue;
            }
            if (out) *out += c;
            advance();
        }
    }

    // A key of one or more dotted parts, from the current place.
    void read_key(KeyUse& k) {
        skip_spaces();
        if (!k.header) {
            k.start = p_;
            k.offset = i_;
        }
        for (;;) {
            const Place start = p_;
            std::string part;
            const char c = peek();
            if (c == '"' || c == '\'') {
                read_string(&part);
            } else if (!eof() && !ends_bare_key(c)) {
                while (!eof() && !ends_bare_key(peek())) {
                    part += peek();
                    advance();
                }
            } else {
                return;
            }
            k.parts.push_back(std::move(part));
            k.part_starts.push_back(start);
            skip_spaces();
            if (peek() != '.') return;
            advance();
            skip_spaces();
        }
    }

    // One value whose level is `depth`.
    void read_value(size_t depth) {
        skip_spaces();
        const char c = peek();
        if (c == '"' || c == '\'') {
            read_string(nullptr);
        } else if (c == '[' || c == '{') {
            if (depth > limit_) {
                deep_(p_);
                return stop();
            }
            const bool array = c == '[';
            advance();
            for (;;) {
                skip_blank_lines();
                if (eof() || stopped_) return;
                const char d = peek();
                if (d == (array ? ']' : '}')) {
                    advance();
                    return;
                }
                const size_t before = i_;
                if (d == ',') {
                    advance();
                } else if (array) {
                    read_value(depth + 1);
                } else {
                    KeyUse k;
                    k.in_inline_table = true;
                    read_key(k);
                    const size_t inner = depth + k.parts.size();
                    if (!k.parts.empty() && !visit_(k, inner)) return stop();
                    skip_spaces();
                    if (peek() == '=') {
                        advance();
                        read_value(inner);
                    }
                }
                if (stopped_) return;
                if (i_ == before) advance();  // not TOML; the library refuses it
            }
        } else {
            while (!eof() && !ends_bare_value(peek())) advance();
        }
    }

    std::string_view t_;
    size_t limit_;
    Visit& visit_;
    Deep& deep_;
    size_t i_ = 0;
    Place p_;
    bool stopped_ = false;
};

template <class Visit, class Deep>
void walk(std::string_view text, size_t limit, Visit visit, Deep deep) {
    Walker<Visit, Deep>(text, limit, visit, deep).run();
}

}  // namespace

Shape shape_of(std::string_view text, size_t limit) {
    Shape shape;
    Blocks blocks;
    bool fits = true;  // so far the text has the shape of Blocks
    walk(
        text, limit,
        [&](const KeyUse& k, size_t depth) {
            if (depth > limit) {
                const size_t base = depth - k.parts.size();
                const size_t index = limit >= base ? limit - base : 0;
                shape.too_deep = index < k.part_starts.size() ? k.part_starts[index] : k.start;
                return false;
            }
            if (!k.header || !fits || k.parts.empty()) return true;
            const bool element = k.array_header && k.parts.size() == 1;
            const bool under = !blocks.cuts.empty() && k.parts[0] == blocks.name;
            if (blocks.tail) return true;
            // Before the elements any other header is the head's; among them, a sub-table's.
            if (blocks.cuts.empty() ? !element : under && !element) return true;
            if (blocks.cuts.empty()) blocks.name = k.parts[0];
            // Only blanks may stand before the header on its line, so that each piece and the
            // tail start a line with their columns unchanged.
            size_t from = k.offset;
            while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
            if (from > 0 && text[from - 1] != '\n') {
                fits = false;
                return true;
            }
            // Past the elements, the first header of another table starts the tail.
            if (blocks.cuts.empty() || under) blocks.cuts.push_back(Cut{from, k.start.line});
            else blocks.tail = Cut{from, k.start.line};
            return true;
        },
        [&](Place p) { shape.too_deep = p; });
    if (!shape.too_deep && fits && !blocks.cuts.empty()) shape.blocks = std::move(blocks);
    return shape;
}

std::optional<Place> first_too_deep(std::string_view text, size_t limit) { return shape_of(text, limit).too_deep; }

std::optional<KeyUse> key_at(std::string_view text, Place at, bool headers, size_t limit) {
    std::optional<KeyUse> found;
    walk(
        text, limit,
        [&](const KeyUse& k, size_t depth) {
            if (k.start > at || depth > limit) return false;
            if (k.header == headers) found = k;
            return true;
        },
        [](Place) {});
    return found;
}

}  // namespace tarnwick::rec::toml_outline
