#include "tarnwick/record/yaml_source.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>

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

constexpr uint64_t kExpansionCap = uint64_t{1} << 62;

uint64_t add_capped(uint64_t a, uint64_t b) { return a >= kExpansionCap || b >= kExpansionCap - a ? kExpansionCap : a + b; }

}  // namespace

// The first document is read as the reader asks for it, one parser event at a time; only
// anchored nodes are kept, to be read again where an alias names them.
struct YamlSource::Impl {
    std::string_view text;
    yaml_parser_t parser{};

    // The parser's events.
    bool in_document = false;
    bool document_done = false;  // its end met (or the stream's, or an error)
    bool stream_done = false;
    std::optional<Error> stream_error;  // a syntax error, unknown anchor or nesting too deep
    std::deque<Ev> ahead;               // read on before the reader asked, to count the document
    bool counted = false;               // every event of the document has been taken from the parser
    uint64_t document_events = 0;
    size_t open_in_text = 0;

    // The anchored nodes, in the order the text gives their events: an alias refers to the
    // index of its node's first event. weight[i]: alias expansions in events [0, i);
    // height[i] for starts and aliases: collections nested in the node, its own included.
    std::vector<Ev> kept;
    std::vector<uint64_t> weight{0};
    std::vector<uint32_t> height;
    std::vector<std::pair<size_t, uint32_t>> keeping;  // kept nodes still open: start, deepest child
    std::unordered_map<std::string, size_t> anchors;

    // Reading: the next event is the live one, or one of a kept node that an alias replays.
    Ev live;
    bool have_live = false;
    struct Replay {
        size_t pos;  // next kept event
        size_t end;  // the last event of the replayed node
    };
    std::vector<Replay> replays;
    uint64_t taken = 0;     // events consumed, to know an event again
    uint64_t jumps = 0;     // alias expansions
    uint64_t replayed = 0;  // events read through aliases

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
    uint64_t tag_used_at = UINT64_MAX;  // the event whose local tag named a variant

    explicit Impl(std::string_view t) : text(t) {
        // A byte-order mark may open the stream; it is no part of the first line's columns.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    }
    ~Impl() { yaml_parser_delete(&parser); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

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

    bool complete(size_t k) const {
        const Ev& e = kept[k];
        return !(e.type == EvType::SeqStart || e.type == EvType::MapStart) || e.link != kNone;
    }
    size_t kept_end(size_t k) const {
        const Ev& e = kept[k];
        return e.type == EvType::SeqStart || e.type == EvType::MapStart ? e.link : k;
    }
    uint64_t node_weight(size_t k) const { return weight[kept_end(k) + 1] - weight[k]; }
    // The expansions and nesting that an alias of the kept node brings; one inside its own
    // node never ends.
    std::pair<uint64_t, uint32_t> alias_cost(size_t k) const {
        if (!complete(k)) return {kExpansionCap, 0};
        return {add_capped(1, node_weight(k)), height[k]};
    }

    // Keeps the event when it belongs to an anchored node.
    void keep(const Ev& x, const yaml_char_t* anchor) {
        if (keeping.empty() && !anchor) return;
        const size_t k = kept.size();
        kept.push_back(x);
        uint64_t w = 0;
        uint32_t h = 0;
        if (x.type == EvType::Alias) std::tie(w, h) = alias_cost(x.link);
        weight.push_back(add_capped(weight.back(), w));
        height.push_back(h);
        if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = k;
        auto done = [&](uint32_t hh) {
            if (!keeping.empty()) keeping.back().second = std::max(keeping.back().second, hh);
        };
        switch (x.type) {
            case EvType::SeqStart:
            case EvType::MapStart: keeping.emplace_back(k, 0); break;
            case EvType::SeqEnd:
            case EvType::MapEnd: {
                const auto [start, deepest] = keeping.back();
                keeping.pop_back();
                kept[start].link = k;
                height[start] = deepest + 1;
                done(height[start]);
                break;
            }
            case EvType::Scalar:
            case EvType::Alias: done(h); break;
        }
    }

    Error stop(Error e) {
        stream_error = std::move(e);
        document_done = true;
        return *stream_error;
    }

    // The next event of the first document from the parser; false at its end.
    Result<bool> pull(Ev& x) {
        for (;;) {
            if (stream_error) return *stream_error;
            if (document_done) return false;
            yaml_event_t e;
            if (!yaml_parser_parse(&parser, &e)) return stop(parser_error(parser));
            x = Ev{};
            x.line = static_cast<uint32_t>(e.start_mark.line + 1);
            x.column = static_cast<uint32_t>(e.start_mark.column + 1);
            const yaml_char_t* anchor = nullptr;
            bool event = true;
            std::optional<Error> failed;
            switch (e.type) {
                case YAML_DOCUMENT_START_EVENT: in_document = true; event = false; break;
                case YAML_DOCUMENT_END_EVENT: document_done = true; event = false; break;
                case YAML_STREAM_END_EVENT:
                    stream_done = true;
                    document_done = true;
                    // A text without any document reads as one document written as nothing.
                    event = !in_document;
                    in_document = true;
                    x = Ev{};
                    x.type = EvType::Scalar;
                    x.plain = true;
                    break;
                case YAML_ALIAS_EVENT: {
                    auto it = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                    if (it == anchors.end()) {
                        failed = Error("unknown anchor" + at(Mark{x.line, x.column}));
                        break;
                    }
                    x.type = EvType::Alias;
                    x.link = it->second;
                    break;
                }
                case YAML_SCALAR_EVENT:
                    anchor = e.data.scalar.anchor;
                    x.type = EvType::Scalar;
                    x.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    x.tag = classify_tag(reinterpret_cast<const char*>(e.data.scalar.tag), x.tag_name);
                    x.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                    anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
                    x.type = seq ? EvType::SeqStart : EvType::MapStart;
                    x.tag = classify_tag(reinterpret_cast<const char*>(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag),
                                         x.tag_name);
                    if (++open_in_text > kMaxDepth) failed = Error("recursion limit exceeded" + at(Mark{x.line, x.column}));
                    break;
                }
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    x.type = e.type == YAML_SEQUENCE_END_EVENT ? EvType::SeqEnd : EvType::MapEnd;
                    --open_in_text;
                    break;
                default: event = false; break;
            }
            if (failed) {
                yaml_event_delete(&e);
                return stop(std::move(*failed));
            }
            if (event) keep(x, anchor);
            yaml_event_delete(&e);
            if (event) {
                ++document_events;
                return true;
            }
        }
    }

    // Reads the rest of the document ahead, so that its events are counted.
    void count_document() {
        counted = true;
        Ev x;
        for (;;) {
            auto r = pull(x);
            if (!r.ok() || !*r) return;
            ahead.push_back(std::move(x));
        }
    }

    Result<bool> next_live(Ev& x) {
        if (!ahead.empty()) {
            x = std::move(ahead.front());
            ahead.pop_front();
            return true;
        }
        return pull(x);
    }

    Error eof_error() {
        if (stream_error) return *stream_error;
        return Error("EOF while parsing a value" + at(mark));
    }

    // The next event, not consumed.
    Result<const Ev*> peek() {
        if (!replays.empty()) {
            // A node that the text breaks off ends where the text's events do.
            if (replays.back().pos >= kept.size()) return eof_error();
            return &kept[replays.back().pos];
        }
        if (!have_live) {
            TRY_ASSIGN(bool got, next_live(live));
            if (!got) return eof_error();
            have_live = true;
        }
        return &live;
    }

    Status consume(YamlSource& self, bool count = true) {
        ++taken;
        if (replays.empty()) {
            have_live = false;
            return {};
        }
        if (count && ++replayed > kMaxReplayedEvents) return self.fail("repetition limit exceeded");
        ++replays.back().pos;
        while (!replays.empty() && replays.back().pos > replays.back().end) replays.pop_back();
        return {};
    }

    // The expansion count may reach 100 times the document's events; the events are counted
    // in full only when a count gets near the part of the document read so far.
    Status expanded(YamlSource& self, uint64_t n) {
        jumps = add_capped(jumps, n);
        if (jumps > kRepeatFactor * document_events && !counted) count_document();
        if (jumps > kRepeatFactor * document_events) return self.fail("repetition limit exceeded");
        return {};
    }

    // Follows aliases to the node they name.
    Status deref(YamlSource& self) {
        for (;;) {
            TRY_ASSIGN(const Ev* e, peek());
            if (e->type != EvType::Alias) {
                mark = Mark{e->line, e->column};
                return {};
            }
            const size_t target = e->link;
            TRY(expanded(self, 1));
            TRY(consume(self, false));
            // An alias inside its own node reads the node again as far as the text gives it.
            if (!complete(target) && !counted) count_document();
            replays.push_back(Replay{target, complete(target) ? kept_end(target) : kNone});
        }
    }

    // Skips the next node whole. The aliases in it add their expansions and may nest their
    // nodes deeper than the text does; both are checked once the node has been passed over,
    // so that a syntax error inside it is reported first.
    Status skip(YamlSource& self) {
        if (!replays.empty()) {
            const size_t k = replays.back().pos;
            if (k >= kept.size()) return eof_error();
            const size_t end = kept_end(k);
            if (end == kNone) return eof_error();
            if (frames.size() + height[k] > kMaxDepth) return self.fail("recursion limit exceeded");
            TRY(expanded(self, weight[end + 1] - weight[k]));
            replays.back().pos = end;
            return consume(self, false);
        }
        size_t depth = 0, reach = 0;
        uint64_t expansions = 0;
        do {
            TRY_ASSIGN(const Ev* e, peek());
            switch (e->type) {
                case EvType::SeqStart:
                case EvType::MapStart: reach = std::max(reach, ++depth); break;
                case EvType::SeqEnd:
                case EvType::MapEnd:
                    if (depth == 0) return self.fail("unexpected end of a collection");
                    --depth;
                    break;
                case EvType::Alias: {
                    const auto [w, h] = alias_cost(e->link);
                    expansions = add_capped(expansions, w);
                    reach = std::max(reach, depth + h);
                    break;
                }
                case EvType::Scalar: break;
            }
            TRY(consume(self, false));
        } while (depth > 0);
        if (frames.size() + reach > kMaxDepth) return self.fail("recursion limit exceeded");
        return expanded(self, expansions);
    }

    bool written_as_nothing(const Ev& e) const {
        return e.type == EvType::Scalar && e.plain && e.value.empty() && (e.tag == TagKind::None || taken == tag_used_at);
    }

    Token scalar_token(const Ev& e, Hint hint) const {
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
        TRY_ASSIGN(const Ev* e, peek());
        const Mark start = mark;
        const bool empty = written_as_nothing(*e);
        if (!empty && e->type != (map ? EvType::MapStart : EvType::SeqStart))
            return self.fail(map ? "expected a mapping" : "expected a sequence");
        if (frames.size() >= kMaxDepth) return self.fail("recursion limit exceeded");
        TRY(consume(self));
        frames.push_back(Frame{map, empty, false, 0, {}, start});
        return {};
    }

    Status close(YamlSource& self, bool map) {
        Frame& f = frames.back();
        if (!f.empty) {
            TRY_ASSIGN(const Ev* e, peek());
            if (e->type != (map ? EvType::MapEnd : EvType::SeqEnd)) return self.fail("expected the end of the collection");
            TRY(consume(self));
        }
        mark = f.start;
        frames.pop_back();
        return {};
    }

    // The rest of the first document (it must be well-formed), then whether another follows.
    Status finish() {
        Ev x;
        for (;;) {
            TRY_ASSIGN(bool got, next_live(x));
            if (!got) break;
        }
        if (stream_error) return *stream_error;
        if (stream_done) return {};
        yaml_event_t e;
        if (!yaml_parser_parse(&parser, &e)) return parser_error(parser);
        const bool more = e.type == YAML_DOCUMENT_START_EVENT;
        yaml_event_delete(&e);
        if (more) return Error("deserializing from YAML containing more than one document is not supported");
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
    TRY_ASSIGN(const Ev* e, m.peek());
    Token t;
    switch (e->type) {
        case EvType::MapStart: t.kind = TokenKind::Object; return t;
        case EvType::SeqStart: t.kind = TokenKind::Array; return t;
        case EvType::Scalar:
            if ((hint == Hint::Record || hint == Hint::List) && m.written_as_nothing(*e)) {
                t.kind = hint == Hint::Record ? TokenKind::Object : TokenKind::Array;
                return t;
            }
            t = m.scalar_token(*e, hint);
            TRY(m.consume(*this));
            return t;
        default: return fail("unexpected end of a collection");
    }
}

Result<bool> YamlSource::take_null() {
    Impl& m = *impl_;
    TRY(m.deref(*this));
    TRY_ASSIGN(const Ev* e, m.peek());
    if (e->type != EvType::Scalar || !is_null_text(e->value)) return false;
    const bool is_null = (e->plain && e->tag == TagKind::None) || e->tag == TagKind::Null;
    if (!is_null) return false;
    TRY(m.consume(*this));
    return true;
}

Status YamlSource::skip_value() { return impl_->skip(*this); }

Status YamlSource::enter_object() { return impl_->open(*this, true); }
Status YamlSource::enter_array() { return impl_->open(*this, false); }
Status YamlSource::leave_object() { return impl_->close(*this, true); }
Status YamlSource::leave_array() { return impl_->close(*this, false); }
void YamlSource::abandon_object() {}
void YamlSource::abandon_array() {}

Result<std::optional<std::string>> YamlSource::next_key() {
    Impl& m = *impl_;
    if (m.frames.back().empty) return std::optional<std::string>{};
    {
        TRY_ASSIGN(const Ev* e, m.peek());
        if (e->type == EvType::MapEnd) return std::optional<std::string>{};
    }
    m.frames.back().has_key = false;
    TRY(m.deref(*this));
    TRY_ASSIGN(const Ev* e, m.peek());
    if (e->type == EvType::MapStart) return fail("invalid type: map, expected field identifier");
    if (e->type == EvType::SeqStart) return fail("invalid type: sequence, expected field identifier");
    std::string key = e->value;
    TRY(m.consume(*this));
    Impl::Frame& f = m.frames.back();
    f.key = key;
    f.has_key = true;
    ++f.count;
    return std::optional<std::string>(std::move(key));
}

Result<bool> YamlSource::next_element() {
    Impl& m = *impl_;
    Impl::Frame& f = m.frames.back();
    if (f.empty) return false;
    TRY_ASSIGN(const Ev* e, m.peek());
    if (e->type == EvType::SeqEnd) return false;
    ++m.frames.back().count;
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
    TRY_ASSIGN(const Ev* e, m.peek());
    EnumHead head;
    if (e->tag == TagKind::Local) {
        head.name = e->tag_name;
        head.has_content = true;
        m.tag_used_at = m.taken;
        return head;
    }
    if (e->type == EvType::MapStart) return fail("invalid type: map, expected a YAML tag starting with '!'");
    if (e->type == EvType::SeqStart) return fail("invalid type: sequence, expected a YAML tag starting with '!'");
    head.name = e->value;
    TRY(m.consume(*this));
    return head;
}

Status YamlSource::enum_unit_content() {
    Impl& m = *impl_;
    TRY_ASSIGN(const Ev* e, m.peek());
    if (e->type == EvType::Scalar && is_null_text(e->value)) return m.consume(*this);
    Token t;
    if (e->type == EvType::MapStart) t.kind = TokenKind::Object;
    else if (e->type == EvType::SeqStart) t.kind = TokenKind::Array;
    else t = m.scalar_token(*e, Hint::Unit);
    return invalid_type(*this, t, "unit");
}

Status YamlSource::enum_end() {
    impl_->tag_used_at = UINT64_MAX;
    return {};
}

Status YamlSource::finish() { return impl_->finish(); }

}  // namespace tarnwick::rec
