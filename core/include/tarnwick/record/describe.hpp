#pragma once
// Descriptions of records (Fields) and variant types (Variants), the codecs of the value
// kinds, and the reading and writing they drive over any Source and the JsonWriter.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/record/source.hpp"
#include "tarnwick/record/writer.hpp"

namespace tarnwick::rec {

enum class Sort { Required, Defaulted, Optional };

template <class T>
struct Codec;  // read(Source&, T&) -> Status; write(JsonWriter&, const T&); debug(std::string&, const T&)

namespace detail {
// Codecs whose messages can name another kind ("usize" for a machine-word count).
template <class M>
concept KindNamed = requires(Source& src, M& m, std::string_view kind) {
    { Codec<M>::read(src, m, kind) } -> std::same_as<Status>;
};
}  // namespace detail

// An optional value over the codec C of its content: null reads as none, none is written as
// null, and shown as None or Some(...).
template <class C, class T>
struct OptionalCodec {
    static Status read(Source& src, std::optional<T>& out) {
        return read_some(src, out, [&](T& v) { return C::read(src, v); });
    }
    static Status read(Source& src, std::optional<T>& out, std::string_view kind)
        requires detail::KindNamed<T>
    {
        return read_some(src, out, [&](T& v) { return C::read(src, v, kind); });
    }
    static void write(JsonWriter& w, const std::optional<T>& v) {
        if (v) C::write(w, *v);
        else w.null();
    }
    static void debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        C::debug(out, *v);
        out += ")";
    }

private:
    template <class ReadContent>
    static Status read_some(Source& src, std::optional<T>& out, ReadContent read_content) {
        TRY_ASSIGN(bool is_null, src.take_null());
        if (is_null) {
            out.reset();
            return {};
        }
        T v{};
        TRY(read_content(v));
        out = std::move(v);
        return {};
    }
};

// The shape of a value kind, as a front end that is not a reader tells its user what to send:
// "boolean", "number", "text", "value" (any JSON, variant types included), {"list": shape} or
// {"record": {key: "required" | "optional"}}. An optional value has its content's shape.
template <class M>
nlohmann::json shape_of();

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
template <class M>
struct is_vector : std::false_type {};
template <class M>
struct is_vector<std::vector<M>> : std::true_type {};
}  // namespace detail

// How a key is given on a command line, when a record holds a command's options. The key is
// the argument's id: its long form in kebab case and its value name in capitals unless set
// here. The key's sort gives the rest: a required key must be given, a defaulted one shows
// its default in help, an optional one stays absent unless given.
struct CommandLineForm {
    bool positional = false;  // taken by position, in the order of the keys
    bool flag = false;        // a bool given by its name alone: false unless given
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    std::string help;
    std::string required_unless;  // the key of a flag whose presence lifts the need for this one
    std::string conflicts_with;   // the key of an argument that may not be given with this one
};

template <class T>
class Fields {
public:
    struct Field {
        std::string key;
        Sort sort;
        std::function<Status(Source&, T&)> read;
        std::function<void(JsonWriter&, const T&)> write;
        std::function<void(T&)> on_missing;  // may be empty: the value of T{} stays
        std::function<void(std::string&, const T&)> debug;  // may be empty: written as `..`
        // Set: the writers leave the key out when this says the value is absent.
        std::function<bool(const T&)> left_out;
        std::string kind;  // the kind messages name, when not the member type's own
        std::function<Status(Source&, T&, std::string_view)> read_kind;  // for kind()
        nlohmann::json (*shape)() = nullptr;  // the member's shape_of; none for a custom key
        CommandLineForm command_line;
        // The member's type (std::optional<M> for an optional key); none for a custom key.
        const std::type_info* member_type = nullptr;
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

    // A member may be T's own or one T inherits (B is T or a base of T).
    template <class M, class B>
        requires std::is_base_of_v<B, T>
    Fields& required(std::string_view key, M B::*member) {
        return add(key, Sort::Required, static_cast<M T::*>(member), {});
    }
    // Absent: keeps the member's value in a default-constructed T.
    template <class M, class B>
        requires std::is_base_of_v<B, T>
    Fields& defaulted(std::string_view key, M B::*member) {
        return add(key, Sort::Defaulted, static_cast<M T::*>(member), {});
    }
    // Absent: takes `value`.
    template <class M, class V>
    Fields& defaulted(std::string_view key, M T::*member, V value) {
        return add(key, Sort::Defaulted, member, [member, value](T& t) { t.*member = value; });
    }
    template <class M, class B>
        requires std::is_base_of_v<B, T>
    Fields& optional(std::string_view key, std::optional<M> B::*member) {
        const auto own = static_cast<std::optional<M> T::*>(member);
        return add(key, Sort::Optional, own, [own](T& t) { (t.*own).reset(); });
    }
    // A key whose value takes the form of codec C (static read, write and debug over M)
    // instead of Codec<M>'s, e.g. a date written with a "Z" suffix.
    template <class C, class M>
    Fields& required_as(std::string_view key, M T::*member) {
        return add<M, C>(key, Sort::Required, member, {});
    }
    // The same for an optional value: absent or null is none.
    template <class C, class M>
    Fields& optional_as(std::string_view key, std::optional<M> T::*member) {
        return add<std::optional<M>, OptionalCodec<C, M>>(key, Sort::Optional, member,
                                                          [member](T& t) { (t.*member).reset(); });
    }
    // A key with its own reading and writing (e.g. a field stored in another shape).
    Fields& custom(std::string_view key, Sort sort, std::function<Status(Source&, T&)> read,
                   std::function<void(JsonWriter&, const T&)> write, std::function<void(T&)> on_missing = {},
                   std::function<void(std::string&, const T&)> debug = {}) {
        fields_.push_back(Field{std::string(key), sort, std::move(read), std::move(write), std::move(on_missing),
                                std::move(debug), {}, {}, {}, nullptr, {}, nullptr});
        return *this;
    }

    // Modifiers of the key added last.
    //
    // The writers leave the key out while its optional value is absent (readers still take
    // an explicit null).
    template <class M>
    Fields& left_out_when_absent(std::optional<M> T::*member) {
        fields_.back().left_out = [member](const T& t) { return !(t.*member).has_value(); };
        return *this;
    }
    // Messages about the value name `kind_name` as the expected kind ("usize").
    Fields& kind(std::string_view kind_name) {
        Field& f = fields_.back();
        f.kind = kind_name;
        f.read = [read_kind = f.read_kind, k = f.kind](Source& src, T& t) { return read_kind(src, t, k); };
        return *this;
    }

    // How the key is given on a command line (see CommandLineForm).
    Fields& positional() {
        fields_.back().command_line.positional = true;
        return *this;
    }
    Fields& flag() {
        fields_.back().command_line.flag = true;
        return *this;
    }
    Fields& short_name(char c) {
        fields_.back().command_line.short_name = c;
        return *this;
    }
    Fields& long_name(std::string_view text) {
        fields_.back().command_line.long_name = text;
        return *this;
    }
    Fields& value_name(std::string_view text) {
        fields_.back().command_line.value_name = text;
        return *this;
    }
    Fields& help(std::string_view text) {
        fields_.back().command_line.help = text;
        return *this;
    }
    Fields& required_unless(std::string_view flag_key) {
        fields_.back().command_line.required_unless = flag_key;
        return *this;
    }
    Fields& conflicts_with(std::string_view key) {
        fields_.back().command_line.conflicts_with = key;
        return *this;
    }

    const std::string& record_name() const { return name_; }
    bool array_form() const { return array_form_; }
    bool count_overlong() const { return count_overlong_; }
    const std::vector<Field>& fields() const { return fields_; }

private:
    template <class M, class C = Codec<M>>
    Fields& add(std::string_view key, Sort sort, M T::*member, std::function<void(T&)> on_missing) {
        Field f{std::string(key),
                sort,
                [member](Source& src, T& t) { return C::read(src, t.*member); },
                [member](JsonWriter& w, const T& t) { C::write(w, t.*member); },
                std::move(on_missing),
                [member](std::string& out, const T& t) { C::debug(out, t.*member); },
                {},
                {},
                {},
                &shape_of<M>,
                {},
                &typeid(M)};
        if constexpr (std::is_same_v<C, Codec<M>> && detail::KindNamed<M>)
            f.read_kind = [member](Source& src, T& t, std::string_view k) { return Codec<M>::read(src, t.*member, k); };
        fields_.push_back(std::move(f));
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
        std::function<bool(std::string&, const T&)> debug_if_match;
    };

    Variants& name(std::string_view type_name) {
        name_ = type_name;
        return *this;
    }
    // A variant without content; written when the value == `value`.
    Variants& unit(std::string_view key, T value) {
        variants_.push_back(Variant{std::string(key), {}, true, value, {}, {}, {}});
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

// A record or variant type is described by a free function declared beside it, found by
// argument-dependent lookup:
//   void tarnwick_describe(rec::Fields<Output>& f);
//   void tarnwick_describe(rec::Variants<Mode>& v);
// An enumeration with a table of variants (tarnwick/base/enum_table.hpp) needs none.
namespace detail {
template <class T>
concept AdlRecord = requires(Fields<T>& f) { tarnwick_describe(f); };
template <class T>
concept AdlVariants = requires(Variants<T>& v) { tarnwick_describe(v); };
}  // namespace detail

template <class T>
concept DescribedRecord = std::is_class_v<T> && detail::AdlRecord<T>;
template <class T>
concept DescribedVariants = detail::AdlVariants<T> || TabledEnum<T>;

template <DescribedRecord T>
const Fields<T>& fields_of() {
    static const Fields<T> f = [] {
        Fields<T> out;
        tarnwick_describe(out);
        return out;
    }();
    return f;
}

template <DescribedVariants T>
const Variants<T>& variants_of() {
    static const Variants<T> v = [] {
        Variants<T> out;
        if constexpr (detail::AdlVariants<T>) {
            tarnwick_describe(out);
        } else {
            out.name(enum_table<T>().type_name);
            for (const auto& e : enum_table<T>().entries) out.unit(e.name, e.value);
        }
        return out;
    }();
    return v;
}

template <class M>
nlohmann::json shape_of() {
    if constexpr (detail::is_optional<M>::value) {
        return shape_of<typename M::value_type>();
    } else if constexpr (detail::is_vector<M>::value) {
        return nlohmann::json{{"list", shape_of<typename M::value_type>()}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<M>) {
        return "number";
    } else if constexpr (std::is_same_v<M, std::string>) {
        return "text";
    } else if constexpr (DescribedRecord<M>) {
        nlohmann::json fields = nlohmann::json::object();
        for (const auto& f : fields_of<M>().fields()) fields[f.key] = f.sort == Sort::Required ? "required" : "optional";
        return nlohmann::json{{"record", std::move(fields)}};
    } else {
        return "value";
    }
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
        if (f.left_out && f.left_out(value)) continue;
        w.key(f.key);
        f.write(w, value);
    }
    w.end_object();
}

// The debugging form: "Name { key: value, ... }", values in their debugging forms.
template <DescribedRecord T>
void debug_record(std::string& out, const T& value, std::string_view name) {
    out += name;
    const auto& fields = fields_of<T>().fields();
    if (fields.empty()) return;
    out += " { ";
    for (size_t k = 0; k < fields.size(); ++k) {
        if (k) out += ", ";
        out += fields[k].key;
        out += ": ";
        if (fields[k].debug) fields[k].debug(out, value);
        else out += "..";
    }
    out += " }";
}

template <class T>
template <class Body, class Make, class Match>
Variants<T>& Variants<T>::data(std::string_view key, std::string_view type_name, Make make, Match match) {
    Variant v{std::string(key), std::string(type_name), false, std::nullopt, {}, {}, {}};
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
    v.debug_if_match = [match, name = v.type_name](std::string& out, const T& value) -> bool {
        std::optional<Body> body = match(value);
        if (!body) return false;
        debug_record(out, *body, name);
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

// A unit variant's debugging form is its name; a variant with content shows the content as
// a record named after the variant.
template <DescribedVariants T>
void debug_variants(std::string& out, const T& value) {
    for (const auto& v : variants_of<T>().variants()) {
        if (v.unit) {
            if (*v.unit_value == value) {
                out += v.key;
                return;
            }
        } else if (v.debug_if_match(out, value)) {
            return;
        }
    }
    out += "?";
}

// ---------------------------------------------------------------------------------------------
// Codecs of the value kinds.

// "[a, b]" in the items' debugging forms.
template <class C>
void debug_items(std::string& out, const C& items) {
    out += "[";
    bool first = true;
    for (const auto& x : items) {
        if (!first) out += ", ";
        first = false;
        Codec<typename C::value_type>::debug(out, x);
    }
    out += "]";
}

template <>
struct Codec<bool> {
    static Status read(Source& src, bool& out) {
        TRY_ASSIGN(Token t, src.next(Hint::Bool));
        if (t.kind != TokenKind::Bool) return invalid_type(src, t, "a boolean");
        out = t.b;
        return {};
    }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
    static void debug(std::string& out, bool v) { out += debug_value(v); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static std::string type_name() {
        return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
    }
    static Status read(Source& src, I& out) { return read(src, out, type_name()); }
    // `kind`: what the messages name as expected.
    static Status read(Source& src, I& out, std::string_view kind) {
        TRY_ASSIGN(Token t, src.next(std::is_signed_v<I> ? Hint::Signed : Hint::Unsigned));
        if (t.kind == TokenKind::UInt) {
            if (t.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return invalid_value(src, t, kind);
            out = static_cast<I>(t.u);
            return {};
        }
        if (t.kind == TokenKind::Int) {
            if constexpr (std::is_unsigned_v<I>) {
                if (src.dialect().negative_unsigned_is_type_error) return invalid_type(src, t, kind);
                return invalid_value(src, t, kind);
            } else {
                if (t.i < static_cast<int64_t>(std::numeric_limits<I>::min())) return invalid_value(src, t, kind);
                out = static_cast<I>(t.i);
                return {};
            }
        }
        return invalid_type(src, t, kind);
    }
    static void write(JsonWriter& w, I v) {
        if constexpr (std::is_signed_v<I>) w.sint(v);
        else w.uint(v);
    }
    static void debug(std::string& out, I v) { out += std::to_string(v); }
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
    static void debug(std::string& out, F v) { out += debug_value(v); }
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
    static void debug(std::string& out, const std::string& v) { out += quote_string(v); }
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
    static void debug(std::string& out, const std::filesystem::path& v) { out += quote_path(v); }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>, T> {};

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
    static void debug(std::string& out, const std::vector<T>& v) { debug_items(out, v); }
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
    static void debug(std::string& out, const std::array<T, N>& v) { debug_items(out, v); }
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
    static void debug(std::string& out, const std::pair<A, B>& v) {
        out += "(";
        Codec<A>::debug(out, v.first);
        out += ", ";
        Codec<B>::debug(out, v.second);
        out += ")";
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
    static void debug(std::string& out, const Result<T>& v) {
        if (v.ok()) {
            out += "Ok(";
            Codec<T>::debug(out, v.value());
        } else {
            out += "Err(" + quote_string(v.error().message());
        }
        out += ")";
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
    static void debug(std::string& out, const nlohmann::json& v) { out += v.dump(); }
};
template <>
struct Codec<nlohmann::ordered_json> {
    static Status read(Source& src, nlohmann::ordered_json& out) { return read_any(src, out); }
    static void write(JsonWriter& w, const nlohmann::ordered_json& v) { write_any(w, v); }
    static void debug(std::string& out, const nlohmann::ordered_json& v) { out += v.dump(); }
};

template <DescribedRecord T>
struct Codec<T> {
    static Status read(Source& src, T& out) {
        const auto& desc = fields_of<T>();
        const std::string expected = "struct " + desc.record_name();
        return read_record(src, out, expected, length_text(expected, desc.fields().size()), true);
    }
    static void write(JsonWriter& w, const T& v) { write_record(w, v); }
    static void debug(std::string& out, const T& v) { debug_record(out, v, fields_of<T>().record_name()); }
};

template <DescribedVariants T>
struct Codec<T> {
    static Status read(Source& src, T& out) { return read_variants(src, out); }
    static void write(JsonWriter& w, const T& v) { write_variants(w, v); }
    static void debug(std::string& out, const T& v) { debug_variants(out, v); }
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

template <class T>
Result<std::string> write_json(const T& value, JsonStyle style = JsonStyle::Compact,
                               NonFinite non_finite = NonFinite::Refuse) {
    JsonWriter w(style, non_finite);
    Codec<T>::write(w, value);
    return std::move(w).take();
}

// The debugging form of a described value:
//   HardwareConfig { auto_detect_gpu: true, max_threads: Some(8), max_memory_mb: None }
template <class T>
std::string debug_string(const T& value) {
    std::string out;
    Codec<T>::debug(out, value);
    return out;
}

}  // namespace tarnwick::rec
