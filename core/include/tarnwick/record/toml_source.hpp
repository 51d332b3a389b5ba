#pragma once
// The TOML front end of the record reader.
//
// The record is read only from valid TOML, with the same outcome as parsing the whole text
// first: a syntax error anywhere outranks every record error. A document that holds one run
// of `[[name]]` tables (other tables may follow it) is parsed one piece of elements at a time
// as the reader reaches them, so that only one piece's tree is held; whatever the read leaves
// unparsed is parsed after it.
// A syntax error ends the read with the parser's message, a
// key defined twice with "duplicate key `k` in document root", "duplicate key `k` in table
// `t`" or "duplicate key `k`" (inside an inline table), the key and table named by their
// unquoted text. Values nested more than 256 levels deep (each part of a dotted key or table
// header, each array and inline table one level) are refused with
// "recursion limit exceeded" before the text is parsed. The record is then read from
// the root table:
//   - the keys of every table are taken in the order of the text;
//   - TOML has no null; records may be written as arrays, whose surplus elements are ignored;
//   - a date-time where a record is expected reads as a mapping with one undeclared key;
//   - enumerations are a string, a table of one key (the variant) or, for a table header,
//     its first key; a variant's content refuses undeclared keys.
// Messages are laid out as
//     TOML parse error at line L, column C
//       |
//     L | the line of the text
//       |     ^^^
//     the message

#include <memory>
#include <string_view>

#include "tarnwick/record/record.hpp"

namespace tarnwick::rec {

class TomlSource final : public Source {
public:
    ~TomlSource() override;
    TomlSource(const TomlSource&) = delete;
    TomlSource& operator=(const TomlSource&) = delete;

    // Parses the text, but for the elements after the first of a run of `[[name]]` tables;
    // a syntax error is returned laid out as above. The source refers to the text, which must
    // outlive it.
    static Result<std::unique_ptr<TomlSource>> parse(std::string_view text);

    // Parses the text as one document, never a piece at a time: the reading that parse() must
    // agree with, for tests and comparisons. Its tree takes many times the size of the text.
    static Result<std::unique_ptr<TomlSource>> parse_as_one_document(std::string_view text);

    // Reads one T from the root table, then parses what the read left unparsed: a syntax error
    // there is returned in place of the record or its error. The document may be read again
    // as another record. Read through this rather than read_from, which would see neither.
    template <class T>
    Result<T> read() {
        for (;;) {
            rewind();
            Result<T> value = read_from<T>(*this);
            TRY_ASSIGN(const bool stands, settle());
            if (stands) return value;
        }
    }

    // The whole text is valid TOML; the parser's message when it is not.
    Status check();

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
    Status check_variant_body_keys(const std::vector<std::string>& declared) override;
    Error fail(std::string message) override;
    Status finish() override;

    struct Impl;

private:
    explicit TomlSource(std::unique_ptr<Impl> impl);
    static Result<std::unique_ptr<TomlSource>> parse(std::string_view text, bool by_elements);
    void rewind();
    // After a read: true when it stands; the parse error of the whole text; false when the
    // elements turned out not to be a document of their own, so that the text is now held
    // parsed whole and must be read again.
    Result<bool> settle();
    std::unique_ptr<Impl> impl_;
};

// Reads one T from the whole TOML text.
template <class T>
Result<T> read_toml(std::string_view text) {
    TRY_ASSIGN(std::unique_ptr<TomlSource> src, TomlSource::parse(text));
    return src->read<T>();
}

}  // namespace tarnwick::rec
