#pragma once
// The YAML front end of the record reader.
//
// The record reader pulls values from the text's first document, which the parser turns into
// events (scalars with their style and tag, starts and ends of mappings and sequences,
// aliases resolved to their anchors) only as they are asked for; only anchored nodes are
// kept, so memory follows the record read and not the size of the text:
//   - a scalar is read by what the reader expects: any scalar is a text; plain true/True/TRUE
//     and false/False/FALSE are booleans; plain decimal (with an optional "+", leading zeros
//     allowed: 080 is 80), 0x, 0o and 0b numbers are unsigned integers; "~", "null", "Null", "NULL" and nothing are null;
//   - a value written as nothing where a record or a list is expected is an empty mapping or
//     an empty list; records have no array form;
//   - a local tag ("!name") names the variant of an enumeration, the tagged value being its
//     content;
//   - an alias reads its anchored value again; more expansions than 100 times the
//     document's events (an alias inside a skipped value counts too, with the aliases in its
//     node) fail with "repetition limit exceeded", and so does reading more events through
//     aliases than a file at the configuration size cap holds (memory stays bounded);
//   - 128 mappings and sequences may be open at once, values skipped as undeclared keys
//     included; the 129th fails with "recursion limit exceeded";
//   - a byte-order mark at the start of the text is passed over;
//   - a second document fails with "deserializing from YAML containing more than one
//     document is not supported"; a syntax error in the first document wins once the
//     record was read without an earlier error.
// Messages: "path.to[0].key: message at line L column C" (the key path down to the failing
// value, positions from 1).

#include <memory>
#include <string_view>

#include "tarnwick/record/record.hpp"

namespace tarnwick::rec {

class YamlSource final : public Source {
public:
    explicit YamlSource(std::string_view text);
    ~YamlSource() override;
    YamlSource(const YamlSource&) = delete;
    YamlSource& operator=(const YamlSource&) = delete;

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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Reads one T from the whole YAML text.
template <class T>
Result<T> read_yaml(std::string_view text) {
    YamlSource src(text);
    return read_from<T>(src);
}

}  // namespace tarnwick::rec
