#include "tarnwick/record/toml_source.hpp"

#include <toml++/toml.h>

#include "record/toml_outline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

namespace tarnwick::rec {

namespace {

const Dialect kTomlDialect{
    .null_text = "unit value",
    .variant_body_array = true,
    .variant_body_full_name = true,
    .record_array_form = true,
    .negative_unsigned_is_type_error = false,
};

// A date-time stands where a record is expected as a mapping with this one key, which no
// record declares.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

struct Pos {
    uint32_t line = 1, column = 1;
    uint32_t end_column = 0;  // on the same line, when known
};

// `lines_before`: the lines of the text before the piece of it that was parsed.
Pos pos_of(const toml::node* n, uint32_t lines_before = 0) {
    Pos p;
    if (!n) return p;
    const auto& s = n->source();
    if (s.begin.line == 0) return p;
    p.line = s.begin.line + lines_before;
    p.column = std::max<uint32_t>(1, s.begin.column);
    if (s.end.line == s.begin.line && s.end.column > s.begin.column) p.end_column = s.end.column;
    return p;
}

std::string_view line_of(std::string_view text, uint32_t line) {
    size_t start = 0;
    for (uint32_t l = 1; l < line; ++l) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view out = text.substr(start, end - start);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
}

// The header line, the line of the text with a marker under the place, then the message.
std::string lay_out(std::string_view text, Pos p, std::string_view message) {
    const std::string num = std::to_string(p.line);
    const std::string gutter(num.size(), ' ');
    const size_t width = p.end_column > p.column ? p.end_column - p.column : 1;
    std::string out = "TOML parse error at line " + num + ", column " + std::to_string(p.column) + "\n";
    out += gutter + " |\n";
    out += num + " | " + std::string(line_of(text, p.line)) + "\n";
    out += gutter + " | " + std::string(p.column - 1, ' ') + std::string(width, '^') + "\n";
    out += message;
    return out;
}

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string type_name(const toml::node& n) {
    if (n.is_string()) return "string";
    if (n.is_integer()) return "integer";
    if (n.is_floating_point()) return "float";
    if (n.is_boolean()) return "boolean";
    if (is_datetime(n)) return "datetime";
    if (n.is_array_of_tables()) return "array of tables";
    if (n.is_array()) return "array";
    if (n.is_table()) return n.as_table()->is_inline() ? "inline table" : "table";
    return "value";
}

std::string datetime_text(const toml::node& n) {
    std::ostringstream os;
    if (auto* d = n.as_date()) os << *d;
    else if (auto* t = n.as_time()) os << *t;
    else if (auto* dt = n.as_date_time()) os << *dt;
    return os.str();
}

std::string join(const std::vector<std::string>& parts, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        if (k) out += '.';
        out += parts[k];
    }
    return out;
}

// Values may nest this deep below the root table, counting each part of a dotted key or
// table header as well as each array and inline table; the library holds arrays and inline
// tables alone to the same bound.
constexpr size_t kMaxNesting = TOML_MAX_NESTED_VALUES;

// The parser's message, with a key defined twice and nesting beyond the limit in the words
// every configuration message uses. The library names a repeated key by its raw text and
// not its table, so the key and the table it falls under are found in the text itself.
std::string parse_message(std::string_view text, std::string_view description, Pos p) {
    if (description.find("exceeded maximum nested value depth") != std::string_view::npos)
        return "recursion limit exceeded";
    if (description.find("cannot redefine existing ") == std::string_view::npos) return std::string(description);
    const bool header = description.find("table header") != std::string_view::npos;
    const auto use = toml_outline::key_at(text, toml_outline::Place{p.line, p.column}, header, kMaxNesting);
    if (!use || use->parts.empty()) return std::string(description);
    // A dotted key that runs into a value: the part where it does.
    size_t index = use->parts.size() - 1;
    if (description.find("as dotted key-value pair") != std::string_view::npos) {
        while (index > 0 && use->part_starts[index] > toml_outline::Place{p.line, p.column}) --index;
    }
    const std::string& key = use->parts[index];
    if (use->in_inline_table) return "duplicate key `" + key + "`";
    std::vector<std::string> path = use->table;
    path.insert(path.end(), use->parts.begin(), use->parts.begin() + static_cast<std::ptrdiff_t>(index));
    if (path.empty()) return "duplicate key `" + key + "` in document root";
    return "duplicate key `" + key + "` in table `" + join(path, path.size()) + "`";
}

// Where and why the parser stopped on a text that is not TOML.
struct Refusal {
    std::string description;
    Pos at;
};

// Parses the text into `out`; the parser's refusal when it is not TOML.
std::optional<Refusal> parse_into(std::string_view text, toml::table& out) {
    auto refusal = [](const toml::parse_error& e) {
        Pos p;
        p.line = std::max<uint32_t>(1, e.source().begin.line);
        p.column = std::max<uint32_t>(1, e.source().begin.column);
        return Refusal{std::string(e.description()), p};
    };
#if TOML_EXCEPTIONS
    try {
        out = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return refusal(e);
    }
#else
    toml::parse_result r = toml::parse(text);
    if (!r) return refusal(r.error());
    out = std::move(r).table();
#endif
    return std::nullopt;
}

// The parsed document, or nothing when the text is not TOML; the whole text is then parsed
// to report it.
std::optional<toml::table> parse_quietly(std::string_view text) {
    toml::table t;
    if (parse_into(text, t)) return std::nullopt;
    return t;
}

// The elements of a piece that holds `count` `[[name]]` tables and nothing else. A table made
// by a header is never inline, unlike the tables of an array written as a value.
const toml::array* elements_of(const toml::table& piece, std::string_view name, size_t count) {
    if (piece.size() != 1) return nullptr;
    const toml::array* a = piece.get_as<toml::array>(name);
    if (!a || a->size() != count) return nullptr;
    for (const toml::node& n : *a) {
        const toml::table* t = n.as_table();
        if (!t || t->is_inline()) return nullptr;
    }
    return a;
}

// Elements are parsed in pieces of at least this much text (one element when it is larger):
// the parser's cost of starting is then paid once per piece and not once per small element.
constexpr size_t kPieceBytes = 16 << 10;

// A large document is mostly one array of tables, `[[jobs]]` after `[[jobs]]`. Its tree takes
// many times the size of the text, so such a document is parsed a few elements at a time:
// the text before the first `[[name]]` header, then pieces of whole elements on their own,
// each parsed when the reader reaches it and dropped when it moves on. The pieces are cut at
// line starts, so positions only move by the lines before the piece.
//
// The pieces give the document's own tree when each is valid TOML on its own and the part
// before the elements does not define `name`: a valid piece ends between statements, so the
// whole text reads as the pieces' statements one after another, and the statements of an
// element reach nothing outside it (a sub-table header names the last element, which is in
// the same piece). Anything else (a piece that fails, or holds more than its element, as a
// plain `[name]` table would make it) sends the whole text through the parser as one
// document, as it always has been.
//
// Before it does, the text from the first piece not known to be valid goes through the parser
// behind the part before the elements (see Impl::refusal_after_settled): when that fails, the
// whole text fails at the same place for the same reason, and the trees of all the elements
// before it, most of a large document, are never built just to report a mistake near its end.
//
// Tables after the elements (the tail) are parsed with the last piece, behind the text before
// the elements, one empty line standing for each line of the pieces between, so that every
// place keeps its line; the root table is that document's. The tail may reopen the array or
// reach into its last element, so its elements from the last piece on are that document's
// too. This is the whole document's tree but for the elements before the last piece, by the
// reasoning of Impl::refusal_after_settled: those pieces, once each is found valid alone,
// only add elements to the array, and no later statement can tell how many there are. When
// that document fails, the whole text's refusal is found the same way.
//
// The whole document would refuse a syntax error before any record is read from it, so a
// read's outcome only stands once every piece has been parsed: the pieces the read did not
// reach are parsed after it, and the first that fails makes the whole text the answer.
struct Elements {
    struct Piece {
        std::string_view text;
        uint32_t lines_before;
        size_t first, count;  // its elements' places in the whole array
    };
    std::string name;
    std::string_view head;      // the text before the elements
    bool tail = false;          // tables follow the elements
    bool last_in_root = false;  // the elements from the last piece on are the root table's
    Pos key_pos;                // of `name` in the root table, for the order of its keys
    std::vector<Piece> pieces;
    std::vector<bool> parsed;   // each piece: parsed at least once, as its elements alone
    bool broken = false;        // some piece is not its elements alone
    Pos array_pos;              // of the array of tables in the whole document
    toml::array stand_in;       // the array's value in the root table; its elements are the pieces
    size_t loaded = SIZE_MAX;   // the piece parsed into `tree`
    toml::table tree;

    // Parses piece k into `tree`; false (and `broken`) when it is not its elements alone.
    bool load(size_t k) {
        if (loaded == k) return true;
        tree = toml::table{};
        loaded = SIZE_MAX;
        std::optional<toml::table> t = parse_quietly(pieces[k].text);
        if (!t || !elements_of(*t, name, pieces[k].count)) {
            broken = true;
            return false;
        }
        tree = std::move(*t);
        loaded = k;
        parsed[k] = true;
        return true;
    }
};

}  // namespace

struct TomlSource::Impl {
    std::string_view text;  // the caller's, for the snippets of messages
    toml::table root;
    const toml::node* cur = nullptr;  // the value to be read next
    bool cur_as_text = false;         // a date-time read as its text
    Pos pos;
    std::optional<Elements> elements;  // read one element at a time; `root` is the rest
    uint32_t lines_before = 0;         // of the piece being read
    std::optional<Error> refused;      // the whole text's parse error, once found

    struct Frame {
        bool table;
        std::vector<std::pair<std::string, const toml::node*>> entries;  // tables: in text order
        const toml::array* array = nullptr;
        size_t index = 0;  // entries or elements taken
        bool datetime = false;
        Pos start;
        bool pieces = false;  // the array of elements read one piece at a time
    };
    std::vector<Frame> frames;

    void look_at(const toml::node* n) {
        if (!n) return;
        if (n == &root) pos = Pos{};
        else if (elements && n == &elements->stand_in) pos = elements->array_pos;
        else pos = pos_of(n, lines_before);
    }

    bool is_stand_in(const toml::node* n) const { return elements && n == &elements->stand_in; }
    bool empty_table(const toml::table& t) const { return t.empty() && !(&t == &root && elements); }

    // The keys of a table in the order of the text; the array of elements stands among the
    // keys of the root where its first header does, after the head's keys and before the tail's.
    std::vector<std::pair<std::string, const toml::node*>> entries_of(const toml::table& t) const {
        auto sorted = ordered(t);
        std::vector<std::pair<std::string, const toml::node*>> out;
        out.reserve(sorted.size() + 1);
        const bool stand_in = &t == &root && elements;
        bool placed = false;
        for (auto& e : sorted) {
            if (stand_in && e.key == elements->name) continue;  // the last elements, held in the stand-in's stead
            if (stand_in && !placed && toml_outline::Place{e.line, e.column} >
                                             toml_outline::Place{elements->key_pos.line, elements->key_pos.column}) {
                out.emplace_back(elements->name, &elements->stand_in);
                placed = true;
            }
            out.emplace_back(std::move(e.key), e.node);
        }
        if (stand_in && !placed) out.emplace_back(elements->name, &elements->stand_in);
        return out;
    }

    // The elements from the last piece on, when the root table holds them.
    const toml::array* held() const { return root.get_as<toml::array>(elements->name); }

    size_t element_count() const {
        const Elements::Piece& last = elements->pieces.back();
        return last.first + (elements->last_in_root ? held()->size() : last.count);
    }

    // Element i of the array, its piece parsed (the last piece's tree is dropped first). A
    // piece that fails ends the read; settle() then gives the outcome.
    Result<const toml::table*> element(size_t i) {
        Elements& e = *elements;
        if (e.last_in_root && i >= e.pieces.back().first) {
            lines_before = 0;
            return held()->get_as<toml::table>(i - e.pieces.back().first);
        }
        const auto after = std::upper_bound(e.pieces.begin(), e.pieces.end(), i,
                                            [](size_t n, const Elements::Piece& p) { return n < p.first; });
        const size_t k = static_cast<size_t>(after - e.pieces.begin()) - 1;
        const Elements::Piece& piece = e.pieces[k];
        if (!e.load(k)) return Error("TOML elements from " + std::to_string(piece.first + 1) + " do not parse alone");
        lines_before = piece.lines_before;
        return elements_of(e.tree, e.name, piece.count)->get_as<toml::table>(i - piece.first);
    }

    // The parser's refusal laid out, its place in the whole text.
    Error report(const Refusal& r) const { return Error(lay_out(text, r.at, parse_message(text, r.description, r.at))); }

    // The whole text as one document, or the parser's message laid out.
    Status parse_whole() {
        if (elements) {
            if (std::optional<Refusal> r = refusal_after_settled()) return report(*r);
        }
        toml::table whole;
        if (std::optional<Refusal> r = parse_into(text, whole)) return report(*r);
        root = std::move(whole);
        elements.reset();
        lines_before = 0;
        return {};
    }

    // Parses the text from the first piece not yet parsed alone to the end, behind the part
    // before the elements; the refusal, placed in the whole text, when that is not TOML. When
    // every piece parsed alone, the tail failed: the text from the last piece on holds it.
    //
    // The whole text fails exactly there and then. The part before the elements is valid and
    // leaves nothing open; each piece before this one is valid alone and holds only its own
    // elements, so parsing it adds elements to the array and nothing else. Nothing after can
    // reach those elements: a sub-table header names the last element, and this piece starts
    // with a header of its own. The parser's state at this piece therefore differs from its
    // state after the part before the elements only in how many elements the array holds,
    // which no later statement can tell: the tail's headers reach at most the last element,
    // whose piece this text holds, or add elements after it.
    std::optional<Refusal> refusal_after_settled() const {
        const Elements& e = *elements;
        size_t from = 0;
        while (from < e.pieces.size() && e.parsed[from]) ++from;
        if (from == e.pieces.size() && e.tail) from = e.pieces.size() - 1;
        if (from == 0 || from == e.pieces.size()) return std::nullopt;
        const Elements::Piece& piece = e.pieces[from];
        const std::string_view rest = text.substr(static_cast<size_t>(piece.text.data() - text.data()));
        std::string joined;
        std::string_view doc = rest;
        if (!e.head.empty()) {
            joined.reserve(e.head.size() + rest.size());
            joined.append(e.head);
            joined.append(rest);
            doc = joined;
        }
        const uint32_t kept_lines = e.pieces.front().lines_before;
        toml::table tree;
        std::optional<Refusal> r = parse_into(doc, tree);
        if (r && r->at.line > kept_lines) r->at.line += piece.lines_before - kept_lines;
        return r;
    }

    struct Entry {
        uint32_t line, column;
        std::string key;
        const toml::node* node;
    };
    // The keys of a table by where they stand in the text; keys of no place come last.
    static std::vector<Entry> ordered(const toml::table& t) {
        std::vector<Entry> v;
        for (auto&& [k, n] : t) {
            const auto& s = k.source().begin;
            v.push_back(Entry{s.line ? s.line : UINT32_MAX, s.column, std::string(k.str()), &n});
        }
        std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        return v;
    }
};

namespace {

// Cuts a plan into pieces and parses the part before them, the last piece with the tail, and
// the first piece; true when the document is read by elements. The pieces between are parsed
// as they are read.
//
// A tail that fails leaves the pieces before it checked one at a time and `m.elements` set,
// so that the whole text's refusal is found without building the tree of every element.
bool read_by_elements(TomlSource::Impl& m, const toml_outline::Blocks& plan) {
    const auto& cuts = plan.cuts;
    const std::string_view head_text = m.text.substr(0, cuts.front().offset);
    std::optional<toml::table> head = parse_quietly(head_text);
    if (!head || head->contains(plan.name)) return false;
    Elements e;
    e.name = plan.name;
    e.head = head_text;
    e.tail = plan.tail.has_value();
    const size_t elements_end = plan.tail ? plan.tail->offset : m.text.size();
    for (size_t k = 0; k < cuts.size();) {
        size_t j = k + 1;
        while (j < cuts.size() && cuts[j].offset - cuts[k].offset < kPieceBytes) ++j;
        const size_t end = j < cuts.size() ? cuts[j].offset : elements_end;
        e.pieces.push_back(Elements::Piece{m.text.substr(cuts[k].offset, end - cuts[k].offset), cuts[k].line - 1, k, j - k});
        k = j;
    }
    e.parsed.assign(e.pieces.size(), false);
    if (plan.tail) {
        const Elements::Piece& last = e.pieces.back();
        const std::string_view from_last = m.text.substr(static_cast<size_t>(last.text.data() - m.text.data()));
        const uint32_t blank_lines = last.lines_before - e.pieces.front().lines_before;
        std::string rest;
        rest.reserve(head_text.size() + blank_lines + from_last.size());
        rest.append(head_text);
        rest.append(blank_lines, '\n');
        rest.append(from_last);
        head.reset();
        toml::table tree;
        if (parse_into(rest, tree)) {
            for (size_t k = 0; k + 1 < e.pieces.size() && !e.broken; ++k) e.load(k);
            m.elements = std::move(e);
            return false;
        }
        const toml::array* held = tree.get_as<toml::array>(plan.name);
        if (!held || held->size() < last.count) return false;
        for (const toml::node& n : *held) {
            if (!n.is_table() || n.as_table()->is_inline()) return false;
        }
        e.last_in_root = true;
        e.parsed.back() = true;
        head = std::move(tree);
    }
    // The whole document's array starts at the first header and ends with its last element,
    // on another line when there are several.
    const toml::table* first = &*head;
    uint32_t first_lines_before = 0;
    if (!e.last_in_root || e.pieces.size() > 1) {
        if (!e.load(0)) return false;
        first = &e.tree;
        first_lines_before = e.pieces.front().lines_before;
    }
    e.array_pos = pos_of(first->get(plan.name), first_lines_before);
    if (cuts.size() > 1) e.array_pos.end_column = 0;
    if (auto it = first->find(plan.name); it != first->end()) {
        const auto& at = it->first.source().begin;
        e.key_pos = Pos{at.line + first_lines_before, at.column, 0};
    }
    m.root = std::move(*head);
    m.elements = std::move(e);
    return true;
}

}  // namespace

TomlSource::TomlSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlSource::~TomlSource() = default;

Result<std::unique_ptr<TomlSource>> TomlSource::parse(std::string_view text) { return parse(text, true); }

Result<std::unique_ptr<TomlSource>> TomlSource::parse_as_one_document(std::string_view text) { return parse(text, false); }

Result<std::unique_ptr<TomlSource>> TomlSource::parse(std::string_view text, bool by_elements) {
    auto impl = std::make_unique<Impl>();
    impl->text = text;
    const toml_outline::Shape shape = toml_outline::shape_of(impl->text, kMaxNesting);
    if (const auto& deep = shape.too_deep) {
        return Error(lay_out(impl->text, Pos{deep->line, deep->column, 0}, "recursion limit exceeded"));
    }
    if (!by_elements || !shape.blocks || !read_by_elements(*impl, *shape.blocks)) TRY(impl->parse_whole());
    impl->cur = &impl->root;
    return std::unique_ptr<TomlSource>(new TomlSource(std::move(impl)));
}

Result<bool> TomlSource::settle() {
    Impl& m = *impl_;
    if (m.refused) return *m.refused;
    if (!m.elements) return true;
    Elements& e = *m.elements;
    for (size_t k = 0; k < e.pieces.size() && !e.broken; ++k) {
        if (e.parsed[k]) continue;
        e.load(k);
    }
    if (!e.broken) return true;
    if (Status whole = m.parse_whole(); !whole.ok()) {
        m.refused = std::move(whole).error();
        return *m.refused;
    }
    return false;
}

Status TomlSource::check() {
    TRY(settle());
    return {};
}

const Dialect& TomlSource::dialect() const { return kTomlDialect; }

Error TomlSource::fail(std::string message) { return Error(lay_out(impl_->text, impl_->pos, message)); }

Result<Token> TomlSource::next(Hint) {
    Impl& m = *impl_;
    if (!m.cur) return fail("no value to read");
    const toml::node& n = *m.cur;
    m.look_at(&n);
    Token t;
    if (m.cur_as_text) {
        t.kind = TokenKind::String;
        t.s = datetime_text(n);
        m.cur = nullptr;
        m.cur_as_text = false;
        return t;
    }
    if (n.is_table() || is_datetime(n)) {
        t.kind = TokenKind::Object;
        return t;
    }
    if (n.is_array()) {
        t.kind = TokenKind::Array;
        return t;
    }
    if (auto* s = n.as_string()) {
        t.kind = TokenKind::String;
        t.s = s->get();
    } else if (auto* i = n.as_integer()) {
        const int64_t v = i->get();
        if (v >= 0) {
            t.kind = TokenKind::UInt;
            t.u = static_cast<uint64_t>(v);
        } else {
            t.kind = TokenKind::Int;
            t.i = v;
        }
    } else if (auto* f = n.as_floating_point()) {
        t.kind = TokenKind::Float;
        t.f = f->get();
    } else if (auto* b = n.as_boolean()) {
        t.kind = TokenKind::Bool;
        t.b = b->get();
    } else {
        return fail("unsupported TOML value");
    }
    m.cur = nullptr;
    return t;
}

// TOML has no null: an optional key is left out.
Result<bool> TomlSource::take_null() { return false; }

Status TomlSource::skip_value() {
    impl_->cur = nullptr;
    impl_->cur_as_text = false;
    return {};
}

Status TomlSource::enter_object() {
    Impl& m = *impl_;
    if (!m.cur) return fail("no value to read");
    m.look_at(m.cur);
    Impl::Frame f{true, {}, nullptr, 0, false, m.pos, false};
    if (const toml::table* t = m.cur->as_table()) {
        f.entries = m.entries_of(*t);
    } else if (is_datetime(*m.cur)) {
        f.entries.emplace_back(std::string(kDateTimeKey), m.cur);
        f.datetime = true;
    } else {
        return fail("expected a table");
    }
    m.frames.push_back(std::move(f));
    m.cur = nullptr;
    return {};
}

Result<std::optional<std::string>> TomlSource::next_key() {
    Impl& m = *impl_;
    Impl::Frame& f = m.frames.back();
    if (f.index >= f.entries.size()) return std::optional<std::string>{};
    const auto& [key, node] = f.entries[f.index++];
    m.cur = node;
    m.cur_as_text = f.datetime;
    m.look_at(node);
    return std::optional<std::string>(key);
}

Status TomlSource::leave_object() {
    Impl& m = *impl_;
    m.pos = m.frames.back().start;
    m.frames.pop_back();
    return {};
}

void TomlSource::abandon_object() {}

Status TomlSource::enter_array() {
    Impl& m = *impl_;
    if (!m.cur || !m.cur->is_array()) return fail("expected an array");
    m.look_at(m.cur);
    const bool pieces = m.is_stand_in(m.cur);
    m.frames.push_back(Impl::Frame{false, {}, pieces ? nullptr : m.cur->as_array(), 0, false, m.pos, pieces});
    m.cur = nullptr;
    return {};
}

Result<bool> TomlSource::next_element() {
    Impl& m = *impl_;
    Impl::Frame& f = m.frames.back();
    if (f.pieces) {
        if (f.index >= m.element_count()) return false;
        auto element = m.element(f.index++);
        if (!element.ok()) return fail(std::move(element).error().message());
        m.cur = *element;
        m.look_at(m.cur);
        return true;
    }
    if (f.index >= f.array->size()) return false;
    m.cur = f.array->get(f.index++);
    m.look_at(m.cur);
    return true;
}

Status TomlSource::leave_array() {
    Impl& m = *impl_;
    if (m.frames.back().pieces) m.lines_before = 0;
    m.pos = m.frames.back().start;
    m.frames.pop_back();
    return {};
}

// Surplus elements of an array form are ignored.
Status TomlSource::end_array_form() { return leave_array(); }
void TomlSource::abandon_array() {}

Result<EnumHead> TomlSource::enum_begin() {
    Impl& m = *impl_;
    if (!m.cur) return fail("no value to read");
    const toml::node& n = *m.cur;
    m.look_at(&n);
    EnumHead head;
    if (auto* s = n.as_string()) {
        head.name = s->get();
        m.cur = nullptr;
        return head;
    }
    if (auto* t = n.as_table()) {
        if (t->is_inline()) {
            if (t->empty()) return fail("wanted exactly 1 element, found 0 elements");
            if (t->size() > 1) return fail("wanted exactly 1 element, more than 1 element");
        } else if (m.empty_table(*t)) {
            return fail("expected table with exactly 1 entry, found empty table");
        }
        auto entries = m.entries_of(*t);
        head.name = entries.front().first;
        head.has_content = true;
        m.cur = entries.front().second;
        return head;
    }
    return fail("wanted string or table");
}

Status TomlSource::enum_unit_content() {
    Impl& m = *impl_;
    if (!m.cur) return fail("no value to read");
    const toml::node& n = *m.cur;
    m.look_at(&n);
    if (auto* t = n.as_table()) {
        if (!m.empty_table(*t)) return fail("expected empty table");
    } else if (auto* a = n.as_array()) {
        if (!a->empty() || m.is_stand_in(a)) return fail("expected empty array");
    } else {
        return fail("expected table, found " + type_name(n));
    }
    m.cur = nullptr;
    return {};
}

Status TomlSource::enum_end() { return {}; }

Status TomlSource::check_variant_body_keys(const std::vector<std::string>& declared) {
    Impl& m = *impl_;
    if (!m.cur) return {};
    const toml::table* t = m.cur->as_table();
    if (!t) return {};
    std::string unexpected;
    for (const auto& [key, node] : m.entries_of(*t)) {
        if (std::find(declared.begin(), declared.end(), key) != declared.end()) continue;
        if (!unexpected.empty()) unexpected += ", ";
        unexpected += key;
    }
    if (unexpected.empty()) return {};
    std::string available;
    for (const auto& k : declared) {
        if (!available.empty()) available += ", ";
        available += k;
    }
    m.look_at(m.cur);
    return fail("unexpected keys in table: " + unexpected + ", available keys: " + available);
}

Status TomlSource::finish() { return {}; }

void TomlSource::rewind() {
    Impl& m = *impl_;
    m.cur = &m.root;
    m.cur_as_text = false;
    m.frames.clear();
    m.pos = Pos{};
    m.lines_before = 0;
}

}  // namespace tarnwick::rec
