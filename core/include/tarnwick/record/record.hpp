#pragma once
// One record reader for every file and channel format, and the JSON writers.
//
// A record is described once, by listing its keys in declaration order; the same description
// reads the record from JSON text (with " at line L column C" positions), from a parsed JSON
// tree (the desktop channel) and, through further front ends, from YAML and TOML; and writes
// it as compact or pretty JSON.
//
// Usage:
//
//   struct Output {
//       std::string format = "webp";             // defaults: the member initialisers
//       uint8_t quality = 80;
//       std::optional<std::string> custom_dir;
//       std::vector<std::string> tags;
//       static void describe(tarnwick::rec::Fields<Output>& f) {
//           f.name("OutputSettings");            // messages say "struct OutputSettings"
//           f.required("format", &Output::format);       // absent: "missing field `format`"
//           f.defaulted("quality", &Output::quality);    // absent: keeps 80
//           f.optional("custom_dir", &Output::custom_dir);  // absent or null: none
//           f.defaulted("tags", &Output::tags);
//       }
//   };
//   // A type you cannot change: a free function found by argument-dependent lookup,
//   //   void tarnwick_describe(tarnwick::rec::Fields<Other>& f) { ... }
//
//   enum class Provider { DirectML, Cpu };
//   void tarnwick_describe(tarnwick::rec::Variants<Provider>& v) {
//       v.name("ExecutionProvider").unit("DirectML", Provider::DirectML).unit("CPU", Provider::Cpu);
//   }
//
//   tarnwick::Result<Output> r = tarnwick::rec::read_json<Output>(text);   // whole text
//   tarnwick::Result<Output> t = tarnwick::rec::read_json_tree<Output>(tree); // channel value
//   tarnwick::Result<std::string> s = tarnwick::rec::write_json(value, JsonStyle::Pretty);
//
// Value kinds: bool, integers of every width (range errors: "invalid value: integer `300`,
// expected u8"), float/double (any JSON number), std::string, std::filesystem::path,
// std::optional<T> (null or absent is none), std::vector<T>, std::array<T, N>, nlohmann::json and
// nlohmann::ordered_json (any value), described records, described variant types.
//
// Sorts of keys: required (absent fails), defaulted (absent keeps the default; in the array form
// a missing trailing element takes it too), optional (absent is none; in the array form it
// needs an explicit null). Unknown keys are skipped with their value; a described key given
// twice fails with "duplicate field `k`"; the first failure ends the read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::rec {

// ---------------------------------------------------------------------------------------------
// The value-event stream that front ends present to the reader.

enum class TokenKind { Null, Bool, UInt, Int, Float, String, Object, Array };

// One value as a front end found it. Int holds negative integers only; UInt every
// non-negative integer; Float every number with a fraction or exponent (or beyond 64 bits).
struct Token {
    TokenKind kind = TokenKind::Null;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string s;
};

// What the reader expects next. Formats whose scalars are untyped (YAML plain scalars) use it
// to decide how to present a scalar; JSON ignores it.
enum class Hint { Any, Text, Bool, Unsigned, Signed, Float, Record, List, Enum, Unit };

// Format-specific wording and leniency of a front end.
struct Dialect {
    std::string_view null_text = "null";  // how a null is described in "invalid type: ..."
    bool variant_body_array = true;       // may a variant's content use the array form?
    bool variant_body_full_name = true;   // "struct variant E::V" (else "struct variant")
    bool record_array_form = true;        // may a record be written as an array of its values?
    // A negative number where an unsigned integer is expected: a type error (the format has
    // no signed reading of it) rather than a range error.
    bool negative_unsigned_is_type_error = false;
};

struct EnumHead {
    std::string name;
    bool has_content = false;  // the one-member object form: its value follows
};

// A front end. Values are pulled one at a time: next() consumes a scalar whole and reports an
// object or array without entering it (enter_*/skip_value then do). Every error a source
// returns carries its position (where the format has one).
class Source {
public:
    virtual ~Source() = default;
    virtual const Dialect& dialect() const = 0;

    virtual Result<Token> next(Hint hint) = 0;
    // Consumes the next value when it is null and says so; otherwise consumes nothing.
    virtual Result<bool> take_null() = 0;
    // Skips the next value (or the object/array that next() just reported).
    virtual Status skip_value() = 0;

    virtual Status enter_object() = 0;
    // The next key of the current object, or none at its end; the key's value follows.
    virtual Result<std::optional<std::string>> next_key() = 0;
    virtual Status leave_object() = 0;  // after next_key() gave none
    // After a record-level failure inside an object: move past its end when it stands next,
    // so the failure's position is reported there.
    virtual void abandon_object() = 0;

    virtual Status enter_array() = 0;
    virtual Result<bool> next_element() = 0;  // true: an element follows
    virtual Status leave_array() = 0;         // after next_element() gave false
    // The array form of a record or fixed-size array read all it needs: the array must end
    // here (JSON: "trailing characters" / "trailing comma"; TOML ignores the rest).
    virtual Status end_array_form() = 0;
    virtual void abandon_array() = 0;

    // Enumerations: a name alone, or the one-member object form.
    virtual Result<EnumHead> enum_begin() = 0;
    virtual Status enum_unit_content() = 0;  // the content of a unit variant (null)
    virtual Status enum_end() = 0;           // after the content

    // Before the content of a variant is read as a record whose keys are `declared`: a format
    // that refuses undeclared keys there says so (TOML); the others accept them.
    virtual Status check_variant_body_keys(const std::vector<std::string>& declared) {
        (void)declared;
        return {};
    }

    // An error at the current position.
    virtual Error fail(std::string message) = 0;
    // After the top-level value: nothing but white space may follow.
    virtual Status finish() = 0;
};

// "integer `300`", "string \"x\"", "map", ... as in the reader's messages.
std::string describe_token(const Token& token, const Dialect& dialect);
Error invalid_type(Source& src, const Token& token, std::string_view expected);
Error invalid_value(Source& src, const Token& token, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(const std::vector<std::string>& names);

// ---------------------------------------------------------------------------------------------
// JSON front ends and writer.

// Strict JSON text: RFC 8259 syntax, UTF-8 checked, surrogate pairs joined, at most 127 arrays
// and objects open at once, positions as line (from 1) and column (bytes since the line
// start) where reading stopped.
class JsonTextSource final : public Source {
public:
    explicit JsonTextSource(std::string_view text) : s_(text) {}
    const Dialect& dialect() const override;
    Result<Token> next(Hint hint) override;
    Result<bool> take_null() override;
    Status skip_value() override;
    Status enter_object() override;
    Result<std::optional<std::string>> next_key() override;
    Status leave_object() override;
    void abandon_object() override;
    Status enter_array() override;
    Result<bool> next_element() override;
    Status leave_array() override;
    Status end_array_form() override;
    void abandon_array() override;
    Result<EnumHead> enum_begin() override;
    Status enum_unit_content() override;
    Status enum_end() override;
    Error fail(std::string message) override;
    Status finish() override;

private:
    int peek_ws();
    Result<int> step_past_separator(char close, const char* eof_in_container, const char* expected_separator);
    Error fail_at(size_t index, std::string message);
    Error fail_peek(std::string message);
    Status value_prefix();
    Status ident(std::string_view word);
    Status parse_string(std::string& out);
    Result<uint32_t> hex4();
    Result<Token> parse_number();
    Status open(char bracket);
    Status close_seq();

    std::string_view s_;
    size_t i_ = 0;
    int remaining_depth_ = 128;
    std::vector<bool> first_;  // per open object/array: nothing read from it yet
    bool pending_colon_ = false;
};

// A parsed JSON tree (the desktop channel's argument values): members in the tree's order
// (ascending for nlohmann::json), each key once. Messages carry no position.
class JsonTreeSource final : public Source {
public:
    explicit JsonTreeSource(const nlohmann::json& root) : cur_(&root) {}
    const Dialect& dialect() const override;
    Result<Token> next(Hint hint) override;
    Result<bool> take_null() override;
    Status skip_value() override;
    Status enter_object() override;
    Result<std::optional<std::string>> next_key() override;
    Status leave_object() override;
    void abandon_object() override;
    Status enter_array() override;
    Result<bool> next_element() override;
    Status leave_array() override;
    Status end_array_form() override;
    void abandon_array() override;
    Result<EnumHead> enum_begin() override;
    Status enum_unit_content() override;
    Status enum_end() override;
    Error fail(std::string message) override;
    Status finish() override;

private:
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::const_iterator it;
        size_t index;
    };
    const nlohmann::json* cur_;
    std::vector<Frame> stack_;
};

enum class JsonStyle {
    Compact,  // {"a":1,"b":[1,2]}
    Pretty,   // two spaces per level, "key": value, {} and [] when empty, no final line break
};

// What a writer does with NaN and infinities, which JSON cannot hold.
enum class NonFinite {
    Refuse,     // the write fails (user state: a file must read back as it was saved)
    WriteNull,  // written as null (channel payloads whose reader takes null)
};

// Streaming JSON writer. Floats are written in the shortest JSON form (10.0, 0.45, 1e-7);
// a non-finite float (unless written as null) or a string that is not valid UTF-8 makes
// take() fail.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::Compact, NonFinite non_finite = NonFinite::Refuse)
        : pretty_(style == JsonStyle::Pretty), null_non_finite_(non_finite == NonFinite::WriteNull) {}
    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool v);
    void uint(uint64_t v);
    void sint(int64_t v);
    void number(double v);
    void number(float v);
    void string(std::string_view v);
    void path(const std::filesystem::path& p);
    // Records the first error; later writes still run but take() fails.
    void fail(std::string message);
    Result<std::string> take() &&;

private:
    void before_value();
    void raw_string(std::string_view v);
    void newline_indent(size_t depth);
    struct Level {
        bool array;
        bool has_items;
    };
    bool pretty_;
    bool null_non_finite_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------------
// Descriptions.

enum class Sort { Required, Defaulted, Optional };

template <class T>
struct Codec;  // read(Source&, T&) -> Status; write(JsonWriter&, const T&)

template <class T>
class Fields {
public:
    struct Field {
        std::string key;
        Sort sort;
        std::function<Status(Source&, T&)> read;
        std::function<void(JsonWriter&, const T&)> write;
        std::function<void(T&)> on_missing;  // may be empty: the value of T{} stays
    };

    Fields& name(std::string_view record_name) {
        name_ = record_name;
        return *this;
    }
    // A record that has no array form: an array where it is expected is a type error.
    Fields& no_array_form() {
        array_form_ = false;
        return *this;
    }
    // An array form longer than the record fails with "invalid length {given}, expected {n}
    // elements in sequence" (n: the record's key count) instead of the source's own rule.
    Fields& count_overlong_arrays() {
        count_overlong_ = true;
        return *this;
    }

    template <class M>
    Fields& required(std::string_view key, M T::*member) {
        return add(key, Sort::Required, member, {});
    }
    // Absent: keeps the member's value in a default-constructed T.
    template <class M>
    Fields& defaulted(std::string_view key, M T::*member) {
        return add(key, Sort::Defaulted, member, {});
    }
    // Absent: takes `value`.
    template <class M, class V>
    Fields& defaulted(std::string_view key, M T::*member, V value) {
        return add(key, Sort::Defaulted, member, [member, value](T& t) { t.*member = value; });
    }
    template <class M>
    Fields& optional(std::string_view key, std::optional<M> T::*member) {
        return add(key, Sort::Optional, member, [member](T& t) { (t.*member).reset(); });
    }
    // A key with its own reading and writing (e.g. a field stored in another shape).
    Fields& custom(std::string_view key, Sort sort, std::function<Status(Source&, T&)> read,
                   std::function<void(JsonWriter&, const T&)> write, std::function<void(T&)> on_missing = {}) {
        fields_.push_back(Field{std::string(key), sort, std::move(read), std::move(write), std::move(on_missing)});
        return *this;
    }

    const std::string& record_name() const { return name_; }
    bool array_form() const { return array_form_; }
    bool count_overlong() const { return count_overlong_; }
    const std::vector<Field>& fields() const { return fields_; }

private:
    template <class M>
    Fields& add(std::string_view key, Sort sort, M T::*member, std::function<void(T&)> on_missing) {
        fields_.push_back(Field{
            std::string(key), sort, [member](Source& src, T& t) { return Codec<M>::read(src, t.*member); },
            [member](JsonWriter& w, const T& t) { Codec<M>::write(w, t.*member); }, std::move(on_missing)});
        return *this;
    }
    std::string name_ = "?";
    bool array_form_ = true;
    bool count_overlong_ = false;
    std::vector<Field> fields_;
};

// Variant types: enumerations written as a name, or as a one-member object for a variant
// with content (its content is a described record).
template <class T>
class Variants {
public:
    struct Variant {
        std::string key;
        std::string type_name;  // "FlattenCustom" in "struct variant TransparencyMode::FlattenCustom"
        bool unit;
        std::optional<T> unit_value;
        std::function<Status(Source&, T&, const std::string& expected, const std::string& full_name)> read_body;
        std::function<bool(JsonWriter&, const T&)> write_if_match;
    };

    Variants& name(std::string_view type_name) {
        name_ = type_name;
        return *this;
    }
    // A variant without content; written when the value == `value`.
    Variants& unit(std::string_view key, T value) {
        variants_.push_back(Variant{std::string(key), {}, true, value, {}, {}});
        return *this;
    }
    // A variant whose content is the record Body. `make` builds the value from the content;
    // `match` gives the content when a value is this variant (for writing).
    template <class Body, class Make, class Match>
    Variants& data(std::string_view key, std::string_view type_name, Make make, Match match);

    const std::string& type_name() const { return name_; }
    const std::vector<Variant>& variants() const { return variants_; }

private:
    std::string name_ = "?";
    std::vector<Variant> variants_;
};

namespace detail {
template <class T>
concept MemberRecord = requires(Fields<T>& f) { T::describe(f); };
template <class T>
concept AdlRecord = requires(Fields<T>& f) { tarnwick_describe(f); };
template <class T>
concept AdlVariants = requires(Variants<T>& v) { tarnwick_describe(v); };
}  // namespace detail

template <class T>
concept DescribedRecord = std::is_class_v<T> && (detail::MemberRecord<T> || detail::AdlRecord<T>);
template <class T>
concept DescribedVariants = detail::AdlVariants<T>;

template <DescribedRecord T>
const Fields<T>& fields_of() {
    static const Fields<T> f = [] {
        Fields<T> out;
        if constexpr (detail::MemberRecord<T>) T::describe(out);
        else tarnwick_describe(out);
        return out;
    }();
    return f;
}

template <DescribedVariants T>
const Variants<T>& variants_of() {
    static const Variants<T> v = [] {
        Variants<T> out;
        tarnwick_describe(out);
        return out;
    }();
    return v;
}

// The name a variant type's value is written with ("" when no variant matches).
template <DescribedVariants T>
std::string variant_name(const T& value) {
    for (const auto& v : variants_of<T>().variants()) {
        if (v.unit) {
            if (*v.unit_value == value) return v.key;
        } else {
            JsonWriter scratch;
            if (v.write_if_match(scratch, value)) return v.key;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading and writing records.

inline std::string length_text(std::string_view expected, size_t n) {
    return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Reads a described record: map form or array form. `expected` names it in type errors.
template <DescribedRecord T>
Status read_record(Source& src, T& out, const std::string& expected, const std::string& len_text,
                   bool allow_array) {
    const Fields<T>& desc = fields_of<T>();
    const auto& fields = desc.fields();
    TRY_ASSIGN(Token tok, src.next(Hint::Record));
    T value{};
    if (tok.kind == TokenKind::Object) {
        TRY(src.enter_object());
        std::vector<bool> seen(fields.size(), false);
        for (;;) {
            TRY_ASSIGN(std::optional<std::string> key, src.next_key());
            if (!key) break;
            size_t idx = fields.size();
            for (size_t k = 0; k < fields.size(); ++k) {
                if (fields[k].key == *key) {
                    idx = k;
                    break;
                }
            }
            if (idx == fields.size()) {
                TRY(src.skip_value());
                continue;
            }
            if (seen[idx]) {
                src.abandon_object();
                return src.fail("duplicate field `" + *key + "`");
            }
            seen[idx] = true;
            TRY(fields[idx].read(src, value));
        }
        TRY(src.leave_object());
        for (size_t k = 0; k < fields.size(); ++k) {
            if (seen[k]) continue;
            if (fields[k].sort == Sort::Required) return src.fail("missing field `" + fields[k].key + "`");
            if (fields[k].on_missing) fields[k].on_missing(value);
        }
    } else if (tok.kind == TokenKind::Array && allow_array && desc.array_form() && src.dialect().record_array_form) {
        TRY(src.enter_array());
        for (size_t k = 0; k < fields.size(); ++k) {
            TRY_ASSIGN(bool more, src.next_element());
            if (more) {
                TRY(fields[k].read(src, value));
                continue;
            }
            for (size_t j = k; j < fields.size(); ++j) {
                if (fields[j].sort != Sort::Defaulted) {
                    src.abandon_array();
                    return src.fail("invalid length " + std::to_string(j) + ", expected " + len_text);
                }
                if (fields[j].on_missing) fields[j].on_missing(value);
            }
            TRY(src.leave_array());
            out = std::move(value);
            return {};
        }
        if (desc.count_overlong()) {
            size_t extra = 0;
            for (;;) {
                TRY_ASSIGN(bool more, src.next_element());
                if (!more) break;
                TRY(src.skip_value());
                ++extra;
            }
            TRY(src.leave_array());
            if (extra) {
                const size_t n = fields.size();
                return src.fail("invalid length " + std::to_string(n + extra) + ", expected " + std::to_string(n) +
                                (n == 1 ? " element in sequence" : " elements in sequence"));
            }
        } else {
            TRY(src.end_array_form());
        }
    } else {
        return invalid_type(src, tok, expected);
    }
    out = std::move(value);
    return {};
}

template <DescribedRecord T>
void write_record(JsonWriter& w, const T& value) {
    w.begin_object();
    for (const auto& f : fields_of<T>().fields()) {
        w.key(f.key);
        f.write(w, value);
    }
    w.end_object();
}

template <class T>
template <class Body, class Make, class Match>
Variants<T>& Variants<T>::data(std::string_view key, std::string_view type_name, Make make, Match match) {
    Variant v{std::string(key), std::string(type_name), false, std::nullopt, {}, {}};
    v.read_body = [make](Source& src, T& out, const std::string& expected, const std::string& full_name) -> Status {
        std::vector<std::string> declared;
        for (const auto& f : fields_of<Body>().fields()) declared.push_back(f.key);
        TRY(src.check_variant_body_keys(declared));
        Body body{};
        TRY(read_record(src, body, expected, length_text(full_name, fields_of<Body>().fields().size()),
                        src.dialect().variant_body_array));
        out = make(std::move(body));
        return {};
    };
    v.write_if_match = [match](JsonWriter& w, const T& value) -> bool {
        std::optional<Body> body = match(value);
        if (!body) return false;
        write_record(w, *body);
        return true;
    };
    variants_.push_back(std::move(v));
    return *this;
}

template <DescribedVariants T>
Status read_variants(Source& src, T& out) {
    const Variants<T>& desc = variants_of<T>();
    TRY_ASSIGN(EnumHead head, src.enum_begin());
    const typename Variants<T>::Variant* found = nullptr;
    for (const auto& v : desc.variants()) {
        if (v.key == head.name) {
            found = &v;
            break;
        }
    }
    if (!found) {
        std::vector<std::string> names;
        for (const auto& v : desc.variants()) names.push_back(v.key);
        return src.fail("unknown variant `" + head.name + "`, expected " + expected_names(names));
    }
    if (!head.has_content) {
        if (!found->unit) return src.fail("invalid type: unit variant, expected struct variant");
        out = *found->unit_value;
        return {};
    }
    if (found->unit) {
        TRY(src.enum_unit_content());
        out = *found->unit_value;
    } else {
        std::string expected = src.dialect().variant_body_full_name
                                   ? "struct variant " + desc.type_name() + "::" + found->type_name
                                   : std::string("struct variant");
        const std::string full = "struct variant " + desc.type_name() + "::" + found->type_name;
        TRY(found->read_body(src, out, expected, full));
    }
    return src.enum_end();
}

template <DescribedVariants T>
void write_variants(JsonWriter& w, const T& value) {
    for (const auto& v : variants_of<T>().variants()) {
        if (v.unit) {
            if (*v.unit_value == value) {
                w.string(v.key);
                return;
            }
            continue;
        }
        // Probe first, so that a non-matching variant writes nothing.
        JsonWriter probe;
        if (!v.write_if_match(probe, value)) continue;
        w.begin_object();
        w.key(v.key);
        v.write_if_match(w, value);
        w.end_object();
        return;
    }
    w.fail("value matches no variant of " + variants_of<T>().type_name());
}

// ---------------------------------------------------------------------------------------------
// Codecs of the value kinds.

template <>
struct Codec<bool> {
    static Status read(Source& src, bool& out) {
        TRY_ASSIGN(Token t, src.next(Hint::Bool));
        if (t.kind != TokenKind::Bool) return invalid_type(src, t, "a boolean");
        out = t.b;
        return {};
    }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static std::string type_name() {
        return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
    }
    static Status read(Source& src, I& out) {
        TRY_ASSIGN(Token t, src.next(std::is_signed_v<I> ? Hint::Signed : Hint::Unsigned));
        if (t.kind == TokenKind::UInt) {
            if (t.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return invalid_value(src, t, type_name());
            out = static_cast<I>(t.u);
            return {};
        }
        if (t.kind == TokenKind::Int) {
            if constexpr (std::is_unsigned_v<I>) {
                if (src.dialect().negative_unsigned_is_type_error) return invalid_type(src, t, type_name());
                return invalid_value(src, t, type_name());
            } else {
                if (t.i < static_cast<int64_t>(std::numeric_limits<I>::min())) return invalid_value(src, t, type_name());
                out = static_cast<I>(t.i);
                return {};
            }
        }
        return invalid_type(src, t, type_name());
    }
    static void write(JsonWriter& w, I v) {
        if constexpr (std::is_signed_v<I>) w.sint(v);
        else w.uint(v);
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static Status read(Source& src, F& out) {
        TRY_ASSIGN(Token t, src.next(Hint::Float));
        switch (t.kind) {
            case TokenKind::UInt: out = static_cast<F>(t.u); return {};
            case TokenKind::Int: out = static_cast<F>(t.i); return {};
            case TokenKind::Float: out = static_cast<F>(t.f); return {};
            default: return invalid_type(src, t, sizeof(F) == 4 ? "f32" : "f64");
        }
    }
    static void write(JsonWriter& w, F v) { w.number(v); }
};

template <>
struct Codec<std::string> {
    static Status read(Source& src, std::string& out) {
        TRY_ASSIGN(Token t, src.next(Hint::Text));
        if (t.kind != TokenKind::String) return invalid_type(src, t, "a string");
        out = std::move(t.s);
        return {};
    }
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::filesystem::path> {
    static Status read(Source& src, std::filesystem::path& out) {
        TRY_ASSIGN(Token t, src.next(Hint::Text));
        if (t.kind != TokenKind::String) return invalid_type(src, t, "a string");
        out = std::filesystem::path(std::move(t.s));
        return {};
    }
    static void write(JsonWriter& w, const std::filesystem::path& v) { w.path(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Status read(Source& src, std::optional<T>& out) {
        TRY_ASSIGN(bool is_null, src.take_null());
        if (is_null) {
            out.reset();
            return {};
        }
        T v{};
        TRY(Codec<T>::read(src, v));
        out = std::move(v);
        return {};
    }
    static void write(JsonWriter& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(Source& src, std::vector<T>& out) {
        TRY_ASSIGN(Token t, src.next(Hint::List));
        if (t.kind != TokenKind::Array) return invalid_type(src, t, "a sequence");
        TRY(src.enter_array());
        std::vector<T> items;
        for (;;) {
            TRY_ASSIGN(bool more, src.next_element());
            if (!more) break;
            T v{};
            TRY(Codec<T>::read(src, v));
            items.push_back(std::move(v));
        }
        TRY(src.leave_array());
        out = std::move(items);
        return {};
    }
    static void write(JsonWriter& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& x : v) Codec<T>::write(w, x);
        w.end_array();
    }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
    static Status read(Source& src, std::array<T, N>& out) {
        const std::string expected = "an array of length " + std::to_string(N);
        TRY_ASSIGN(Token t, src.next(Hint::List));
        if (t.kind != TokenKind::Array) return invalid_type(src, t, expected);
        TRY(src.enter_array());
        std::array<T, N> items{};
        for (size_t k = 0; k < N; ++k) {
            TRY_ASSIGN(bool more, src.next_element());
            if (!more) {
                src.abandon_array();
                return src.fail("invalid length " + std::to_string(k) + ", expected " + expected);
            }
            TRY(Codec<T>::read(src, items[k]));
        }
        TRY(src.end_array_form());
        out = items;
        return {};
    }
    static void write(JsonWriter& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& x : v) Codec<T>::write(w, x);
        w.end_array();
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static Status read(Source& src, std::pair<A, B>& out) {
        TRY_ASSIGN(Token t, src.next(Hint::List));
        if (t.kind != TokenKind::Array) return invalid_type(src, t, "a tuple of size 2");
        TRY(src.enter_array());
        std::pair<A, B> v{};
        TRY_ASSIGN(bool first, src.next_element());
        if (!first) {
            src.abandon_array();
            return src.fail("invalid length 0, expected a tuple of size 2");
        }
        TRY(Codec<A>::read(src, v.first));
        TRY_ASSIGN(bool second, src.next_element());
        if (!second) {
            src.abandon_array();
            return src.fail("invalid length 1, expected a tuple of size 2");
        }
        TRY(Codec<B>::read(src, v.second));
        TRY(src.end_array_form());
        out = std::move(v);
        return {};
    }
    static void write(JsonWriter& w, const std::pair<A, B>& v) {
        w.begin_array();
        Codec<A>::write(w, v.first);
        Codec<B>::write(w, v.second);
        w.end_array();
    }
};

// Per-item results (written only): {"Ok": value} or {"Err": "the error's message"}.
template <class T>
struct Codec<Result<T>> {
    static void write(JsonWriter& w, const Result<T>& v) {
        w.begin_object();
        if (v.ok()) {
            w.key("Ok");
            Codec<T>::write(w, v.value());
        } else {
            w.key("Err");
            w.string(v.error().message());
        }
        w.end_object();
    }
};

// Any JSON value. Numbers keep their kind (unsigned, negative integer, float); a repeated key
// keeps its last value.
Status read_any(Source& src, nlohmann::json& out);
Status read_any(Source& src, nlohmann::ordered_json& out);
void write_any(JsonWriter& w, const nlohmann::json& v);
void write_any(JsonWriter& w, const nlohmann::ordered_json& v);

template <>
struct Codec<nlohmann::json> {
    static Status read(Source& src, nlohmann::json& out) { return read_any(src, out); }
    static void write(JsonWriter& w, const nlohmann::json& v) { write_any(w, v); }
};
template <>
struct Codec<nlohmann::ordered_json> {
    static Status read(Source& src, nlohmann::ordered_json& out) { return read_any(src, out); }
    static void write(JsonWriter& w, const nlohmann::ordered_json& v) { write_any(w, v); }
};

template <DescribedRecord T>
struct Codec<T> {
    static Status read(Source& src, T& out) {
        const auto& desc = fields_of<T>();
        const std::string expected = "struct " + desc.record_name();
        return read_record(src, out, expected, length_text(expected, desc.fields().size()), true);
    }
    static void write(JsonWriter& w, const T& v) { write_record(w, v); }
};

template <DescribedVariants T>
struct Codec<T> {
    static Status read(Source& src, T& out) { return read_variants(src, out); }
    static void write(JsonWriter& w, const T& v) { write_variants(w, v); }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one T from a source and checks that nothing but white space follows.
template <class T>
Result<T> read_from(Source& src) {
    T value{};
    TRY(Codec<T>::read(src, value));
    TRY(src.finish());
    return value;
}

// Reads one T from the whole JSON text.
template <class T>
Result<T> read_json(std::string_view text) {
    JsonTextSource src(text);
    return read_from<T>(src);
}

// Reads one T from a parsed JSON value (the desktop channel's argument).
template <class T>
Result<T> read_json_tree(const nlohmann::json& value) {
    JsonTreeSource src(value);
    return read_from<T>(src);
}

template <class T>
Result<std::string> write_json(const T& value, JsonStyle style = JsonStyle::Compact,
                               NonFinite non_finite = NonFinite::Refuse) {
    JsonWriter w(style, non_finite);
    Codec<T>::write(w, value);
    return std::move(w).take();
}

}  // namespace tarnwick::rec
