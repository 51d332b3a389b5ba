#include "tarnwick/record/yaml_source.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace tarnwick::rec {

namespace {

const Dialect kYamlDialect{
    .null_text = "unit value",
    .variant_body_array = false,
    .variant_body_full_name = true,
    .record_array_form = false,
    .negative_unsigned_is_type_error = true,
};

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Mappings and sequences open at once, the record's own included and values that are
// skipped as well as those read; entering one more fails. The text itself is held to the
// same bound while it is loaded, which also keeps the parser from the work that grows with
// the depth of a text of nothing but brackets.
constexpr size_t kMaxDepth = 128;
// Alias expansions allowed per event of the document.
constexpr uint64_t kRepeatFactor = 100;
// Events that reading through aliases may add to what the text holds: about as many as a
// configuration file at its size cap can hold written out. Few expansions of a large anchored
// node stay inside the expansion count yet could fill memory; this bounds what they produce.
constexpr uint64_t kMaxReplayedEvents = uint64_t{1} << 23;

enum class EvType : uint8_t { Scalar, SeqStart, SeqEnd, MapStart, MapEnd, Alias };
enum class TagKind : uint8_t { None, Null, Str, Local, Other };

struct Ev {
    EvType type;
    bool plain = false;  // scalars: written without quotes or block style
    TagKind tag = TagKind::None;
    std::string value;    // scalar text
    std::string tag_name; // local tag: the name after "!"
    size_t link = kNone;  // starts: index of the matching end; aliases: the anchored node
    uint32_t line = 1, column = 1;
};

struct Mark {
    uint32_t line = 1, column = 1;
};

std::string at(Mark m) { return " at line " + std::to_string(m.line) + " column " + std::to_string(m.column); }

bool is_null_text(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// Unsigned magnitude: decimal digits, or 0x / 0o / 0b and digits of that base.
std::optional<uint64_t> parse_magnitude(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return std::nullopt;
    }
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
    }
    if (!digit || s.empty() || !(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Too small reads as zero, too large has no value.
        const double probe = std::strtod(std::string(s).c_str(), nullptr);
        if (std::isinf(probe)) return std::nullopt;
        v = probe;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// What a plain scalar stands for when the reader does not want it as a text.
Token resolve_plain(const std::string& v) {
    Token t;
    if (is_null_text(v)) {
        t.kind = TokenKind::Null;
        return t;
    }
    if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
        t.kind = TokenKind::Bool;
        t.b = v[0] == 't' || v[0] == 'T';
        return t;
    }
    std::string_view s = v;
    if (!s.empty() && s[0] == '-') {
        if (auto mag = parse_magnitude(s.substr(1))) {
            if (*mag == 0) {
                t.kind = TokenKind::UInt;
                return t;
            }
            if (*mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                t.kind = TokenKind::Int;
                t.i = static_cast<int64_t>(0 - *mag);
                return t;
            }
        }
    } else {
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        if (auto mag = parse_magnitude(s)) {
            t.kind = TokenKind::UInt;
            t.u = *mag;
            return t;
        }
    }
    if (auto f = parse_float(v)) {
        t.kind = TokenKind::Float;
        t.f = *f;
        return t;
    }
    t.kind = TokenKind::String;
    t.s = v;
    return t;
}

TagKind classify_tag(const char* tag, std::string& local_name) {
    if (!tag) return TagKind::None;
    std::string_view t(tag);
    if (t == "tag:yaml.org,2002:null") return TagKind::Null;
    if (t == "tag:yaml.org,2002:str") return TagKind::Str;
    if (!t.empty() && t[0] == '!') {
        local_name = std::string(t.substr(1));
        return TagKind::Local;
    }
    return TagKind::Other;
}

}  // namespace

struct YamlSource::Impl {
    std::string_view text;
    std::vector<Ev> ev;
    std::vector<uint64_t> weight_prefix;  // alias expansions inside events [0, i)
    std::vector<uint32_t> height;         // starts and aliases: collections nested in the node, its own included
    std::optional<Error> load_error;      // syntax error or unknown anchor inside the document
    std::optional<Error> trailing_error;  // syntax error after the document
    bool more_documents = false;

    size_t pos = 0;
    struct Replay {
        size_t ret;       // where reading goes on after the replayed node
        size_t root_end;  // the last event of the replayed node
    };
    std::vector<Replay> replays;
    uint64_t jumps = 0;
    uint64_t replayed = 0;
    uint64_t limit = 0;

    struct Frame {
        bool map;
        bool empty;  // written as nothing: no events of its own
        bool has_key = false;
        size_t count = 0;
        std::string key;
        Mark start;
    };
    std::vector<Frame> frames;
    Mark mark;
    size_t tag_used_at = kNone;  // the node whose local tag named a variant

    explicit Impl(std::string_view t) : text(t) {
        // A byte-order mark may open the stream; it is no part of the first line's columns.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        load();
    }

    Mark mark_of_offset(size_t offset) const {
        Mark m;
        for (size_t k = 0; k < offset && k < text.size(); ++k) {
            if (text[k] == '\n') {
                ++m.line;
                m.column = 1;
            } else {
                ++m.column;
            }
        }
        return m;
    }

    Error parser_error(const yaml_parser_t& p) const {
        std::string msg = p.problem ? p.problem : "unknown YAML error";
        if (p.error == YAML_READER_ERROR) {
            return Error(msg + at(mark_of_offset(p.problem_offset)));
        }
        msg += at(Mark{static_cast<uint32_t>(p.problem_mark.line + 1), static_cast<uint32_t>(p.problem_mark.column + 1)});
        if (p.context) {
            msg += ", ";
            msg += p.context;
            msg += at(Mark{static_cast<uint32_t>(p.context_mark.line + 1), static_cast<uint32_t>(p.context_mark.column + 1)});
        }
        return Error(std::move(msg));
    }

    void load() {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
        std::map<std::string, size_t, std::less<>> anchors;
        std::vector<size_t> open;
        bool in_document = false, document_done = false, stream_done = false, too_deep = false;
        auto anchor = [&](const yaml_char_t* name) {
            if (name) anchors[reinterpret_cast<const char*>(name)] = ev.size();
        };
        while (!document_done && !stream_done) {
            yaml_event_t e;
            if (!yaml_parser_parse(&parser, &e)) {
                load_error = parser_error(parser);
                break;
            }
            Ev x{};
            x.line = static_cast<uint32_t>(e.start_mark.line + 1);
            x.column = static_cast<uint32_t>(e.start_mark.column + 1);
            bool push = true;
            switch (e.type) {
                case YAML_STREAM_START_EVENT: push = false; break;
                case YAML_DOCUMENT_START_EVENT: in_document = true; push = false; break;
                case YAML_DOCUMENT_END_EVENT: document_done = true; push = false; break;
                case YAML_STREAM_END_EVENT: stream_done = true; push = false; break;
                case YAML_ALIAS_EVENT: {
                    auto it = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                    if (it == anchors.end()) {
                        load_error = Error("unknown anchor" + at(Mark{x.line, x.column}));
                        push = false;
                        stream_done = true;
                        break;
                    }
                    x.type = EvType::Alias;
                    x.link = it->second;
                    break;
                }
                case YAML_SCALAR_EVENT:
                    anchor(e.data.scalar.anchor);
                    x.type = EvType::Scalar;
                    x.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    x.tag = classify_tag(reinterpret_cast<const char*>(e.data.scalar.tag), x.tag_name);
                    x.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    anchor(e.data.sequence_start.anchor);
                    x.type = EvType::SeqStart;
                    x.tag = classify_tag(reinterpret_cast<const char*>(e.data.sequence_start.tag), x.tag_name);
                    open.push_back(ev.size());
                    too_deep = open.size() > kMaxDepth;
                    break;
                case YAML_MAPPING_START_EVENT:
                    anchor(e.data.mapping_start.anchor);
                    x.type = EvType::MapStart;
                    x.tag = classify_tag(reinterpret_cast<const char*>(e.data.mapping_start.tag), x.tag_name);
                    open.push_back(ev.size());
                    too_deep = open.size() > kMaxDepth;
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    x.type = e.type == YAML_SEQUENCE_END_EVENT ? EvType::SeqEnd : EvType::MapEnd;
                    if (!open.empty()) {
                        ev[open.back()].link = ev.size();
                        open.pop_back();
                    }
                    break;
                default: push = false; break;
            }
            yaml_event_delete(&e);
            if (too_deep) {
                load_error = Error("recursion limit exceeded" + at(Mark{x.line, x.column}));
                break;
            }
            if (push) ev.push_back(std::move(x));
        }
        // A text without any document reads as one document written as nothing.
        if (!in_document && !load_error) ev.push_back(Ev{EvType::Scalar, true, TagKind::None, {}, {}, kNone, 1, 1});
        if (document_done && !load_error) {
            yaml_event_t e;
            if (!yaml_parser_parse(&parser, &e)) {
                trailing_error = parser_error(parser);
            } else {
                more_documents = e.type == YAML_DOCUMENT_START_EVENT;
                yaml_event_delete(&e);
            }
        }
        yaml_parser_delete(&parser);
        compute_weights();
    }

    size_t end_of(size_t i) const {
        const Ev& e = ev[i];
        if (e.type == EvType::SeqStart || e.type == EvType::MapStart) return e.link;
        return i;
    }

    // weight_prefix[i]: the alias expansions that reading every event before i in full would
    // make. An alias weighs one plus the expansions inside its node; one inside its own node
    // never ends and weighs more than the limit.
    // height[i]: how deep the node starting at i nests, aliases counted as their node.
    void compute_weights() {
        limit = kRepeatFactor * ev.size();
        weight_prefix.assign(ev.size() + 1, 0);
        height.assign(ev.size(), 0);
        std::vector<std::pair<size_t, uint32_t>> open;  // start and deepest child so far
        auto done = [&](uint32_t h) {
            if (!open.empty()) open.back().second = std::max(open.back().second, h);
        };
        for (size_t i = 0; i < ev.size(); ++i) {
            uint64_t w = 0;
            switch (ev[i].type) {
                case EvType::Alias: {
                    const size_t t = ev[i].link;
                    const size_t end = end_of(t);
                    if (end == kNone || end >= i) {
                        w = limit + 1;
                    } else {
                        w = 1 + std::min<uint64_t>(limit + 1, weight_prefix[end + 1] - weight_prefix[t]);
                        height[i] = height[t];
                    }
                    done(height[i]);
                    break;
                }
                case EvType::SeqStart:
                case EvType::MapStart: open.emplace_back(i, 0); break;
                case EvType::SeqEnd:
                case EvType::MapEnd:
                    if (!open.empty()) {
                        const auto [start, deepest] = open.back();
                        open.pop_back();
                        height[start] = deepest + 1;
                        done(height[start]);
                    }
                    break;
                case EvType::Scalar: break;
            }
            weight_prefix[i + 1] = weight_prefix[i] + std::min<uint64_t>(w, limit + 1);
        }
    }

    Error eof_error() {
        if (load_error) return *load_error;
        return Error("EOF while parsing a value" + at(mark));
    }

    // Follows aliases to the node they name.
    Status deref(YamlSource& self) {
        while (pos < ev.size() && ev[pos].type == EvType::Alias) {
            if (++jumps > limit) return self.fail("repetition limit exceeded");
            const size_t target = ev[pos].link;
            replays.push_back(Replay{pos + 1, end_of(target)});
            pos = target;
        }
        if (pos >= ev.size()) return eof_error();
        mark = Mark{ev[pos].line, ev[pos].column};
        return {};
    }

    Status consumed(YamlSource& self, size_t i, bool count = true) {
        pos = i + 1;
        if (count && !replays.empty() && ++replayed > kMaxReplayedEvents) return self.fail("repetition limit exceeded");
        while (!replays.empty() && replays.back().root_end == i) {
            pos = replays.back().ret;
            replays.pop_back();
            i = pos - 1;
        }
        return {};
    }

    bool written_as_nothing(size_t i) const {
        const Ev& e = ev[i];
        return e.type == EvType::Scalar && e.plain && e.value.empty() &&
               (e.tag == TagKind::None || i == tag_used_at);
    }

    Token scalar_token(size_t i, Hint hint) const {
        const Ev& e = ev[i];
        Token t;
        const bool text_only = !e.plain || e.tag == TagKind::Str || hint == Hint::Text;
        if (e.tag == TagKind::Null && is_null_text(e.value)) {
            t.kind = TokenKind::Null;
            return t;
        }
        if (text_only) {
            t.kind = TokenKind::String;
            t.s = e.value;
            return t;
        }
        return resolve_plain(e.value);
    }

    std::string path() const {
        std::string p;
        for (const Frame& f : frames) {
            if (f.map) {
                if (!f.has_key) break;
                if (!p.empty()) p += '.';
                p += f.key;
            } else {
                if (f.count == 0) break;
                p += '[' + std::to_string(f.count - 1) + ']';
            }
        }
        return p;
    }

    Status open(YamlSource& self, bool map) {
        TRY(deref(self));
        const Ev& e = ev[pos];
        const Mark start = mark;
        const bool empty = written_as_nothing(pos);
        if (!empty && e.type != (map ? EvType::MapStart : EvType::SeqStart))
            return self.fail(map ? "expected a mapping" : "expected a sequence");
        if (frames.size() >= kMaxDepth) return self.fail("recursion limit exceeded");
        TRY(consumed(self, pos));
        frames.push_back(Frame{map, empty, false, 0, {}, start});
        return {};
    }

    Status close(YamlSource& self, bool map) {
        Frame& f = frames.back();
        if (!f.empty) {
            if (pos >= ev.size()) return eof_error();
            if (ev[pos].type != (map ? EvType::MapEnd : EvType::SeqEnd)) return self.fail("expected the end of the collection");
            TRY(consumed(self, pos));
        }
        mark = f.start;
        frames.pop_back();
        return {};
    }
};

YamlSource::YamlSource(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
YamlSource::~YamlSource() = default;

const Dialect& YamlSource::dialect() const { return kYamlDialect; }

Error YamlSource::fail(std::string message) {
    const std::string p = impl_->path();
    return Error((p.empty() ? std::string() : p + ": ") + std::move(message) + at(impl_->mark));
}

Result<Token> YamlSource::next(Hint hint) {
    Impl& m = *impl_;
    TRY(m.deref(*this));
    const Ev& e = m.ev[m.pos];
    Token t;
    switch (e.type) {
        case EvType::MapStart: t.kind = TokenKind::Object; return t;
        case EvType::SeqStart: t.kind = TokenKind::Array; return t;
        case EvType::Scalar:
            if ((hint == Hint::Record || hint == Hint::List) && m.written_as_nothing(m.pos)) {
                t.kind = hint == Hint::Record ? TokenKind::Object : TokenKind::Array;
                return t;
            }
            t = m.scalar_token(m.pos, hint);
            TRY(m.consumed(*this, m.pos));
            return t;
        default: return fail("unexpected end of a collection");
    }
}

Result<bool> YamlSource::take_null() {
    Impl& m = *impl_;
    TRY(m.deref(*this));
    const Ev& e = m.ev[m.pos];
    if (e.type != EvType::Scalar || !is_null_text(e.value)) return false;
    const bool is_null = (e.plain && e.tag == TagKind::None) || e.tag == TagKind::Null;
    if (!is_null) return false;
    TRY(m.consumed(*this, m.pos));
    return true;
}

Status YamlSource::skip_value() {
    Impl& m = *impl_;
    if (m.pos >= m.ev.size()) return m.eof_error();
    const size_t end = m.end_of(m.pos);
    if (end == kNone) return m.eof_error();
    // The text's own nesting was bounded as it was loaded; an alias may nest its node deeper.
    if (m.frames.size() + m.height[m.pos] > kMaxDepth) return fail("recursion limit exceeded");
    m.jumps += m.weight_prefix[end + 1] - m.weight_prefix[m.pos];
    if (m.jumps > m.limit) return fail("repetition limit exceeded");
    return m.consumed(*this, end, false);
}

Status YamlSource::enter_object() { return impl_->open(*this, true); }
Status YamlSource::enter_array() { return impl_->open(*this, false); }
Status YamlSource::leave_object() { return impl_->close(*this, true); }
Status YamlSource::leave_array() { return impl_->close(*this, false); }
void YamlSource::abandon_object() {}
void YamlSource::abandon_array() {}

Result<std::optional<std::string>> YamlSource::next_key() {
    Impl& m = *impl_;
    Impl::Frame& f = m.frames.back();
    if (f.empty) return std::optional<std::string>{};
    if (m.pos >= m.ev.size()) return m.eof_error();
    if (m.ev[m.pos].type == EvType::MapEnd) return std::optional<std::string>{};
    f.has_key = false;
    TRY(m.deref(*this));
    const Ev& e = m.ev[m.pos];
    if (e.type == EvType::MapStart) return fail("invalid type: map, expected field identifier");
    if (e.type == EvType::SeqStart) return fail("invalid type: sequence, expected field identifier");
    std::string key = e.value;
    TRY(m.consumed(*this, m.pos));
    m.frames.back().key = key;
    m.frames.back().has_key = true;
    ++m.frames.back().count;
    return std::optional<std::string>(std::move(key));
}

Result<bool> YamlSource::next_element() {
    Impl& m = *impl_;
    Impl::Frame& f = m.frames.back();
    if (f.empty) return false;
    if (m.pos >= m.ev.size()) return m.eof_error();
    if (m.ev[m.pos].type == EvType::SeqEnd) return false;
    ++f.count;
    return true;
}

Status YamlSource::end_array_form() {
    Impl& m = *impl_;
    size_t n = m.frames.back().count;
    const size_t read = n;
    for (;;) {
        TRY_ASSIGN(bool more, next_element());
        if (!more) break;
        TRY(skip_value());
        ++n;
    }
    if (n > read) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in sequence");
    return leave_array();
}

Result<EnumHead> YamlSource::enum_begin() {
    Impl& m = *impl_;
    TRY(m.deref(*this));
    const Ev& e = m.ev[m.pos];
    EnumHead head;
    if (e.tag == TagKind::Local) {
        head.name = e.tag_name;
        head.has_content = true;
        m.tag_used_at = m.pos;
        return head;
    }
    if (e.type == EvType::MapStart) return fail("invalid type: map, expected a YAML tag starting with '!'");
    if (e.type == EvType::SeqStart) return fail("invalid type: sequence, expected a YAML tag starting with '!'");
    head.name = e.value;
    TRY(m.consumed(*this, m.pos));
    return head;
}

Status YamlSource::enum_unit_content() {
    Impl& m = *impl_;
    const Ev& e = m.ev[m.pos];
    if (e.type == EvType::Scalar && is_null_text(e.value)) return m.consumed(*this, m.pos);
    Token t;
    if (e.type == EvType::MapStart) t.kind = TokenKind::Object;
    else if (e.type == EvType::SeqStart) t.kind = TokenKind::Array;
    else t = m.scalar_token(m.pos, Hint::Unit);
    return invalid_type(*this, t, "unit");
}

Status YamlSource::enum_end() {
    impl_->tag_used_at = kNone;
    return {};
}

Status YamlSource::finish() {
    Impl& m = *impl_;
    if (m.load_error) return *m.load_error;
    if (m.trailing_error) return *m.trailing_error;
    if (m.more_documents) return Error("deserializing from YAML containing more than one document is not supported");
    return {};
}

}  // namespace tarnwick::rec
