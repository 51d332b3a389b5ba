#pragma once
// The source interface: the stream of values that a front end (JSON text, a JSON tree, YAML,
// TOML) presents to the record reader, and the reader's shared message texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::rec {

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

// The declarations every front end makes, inside its class:
//   class YamlSource final : public Source { public: TARNWICK_SOURCE_OVERRIDES ... };
#define TARNWICK_SOURCE_OVERRIDES                                   \
    const Dialect& dialect() const override;                        \
    Result<Token> next(Hint hint) override;                         \
    Result<bool> take_null() override;                              \
    Status skip_value() override;                                   \
    Status enter_object() override;                                 \
    Result<std::optional<std::string>> next_key() override;         \
    Status leave_object() override;                                 \
    void abandon_object() override;                                 \
    Status enter_array() override;                                  \
    Result<bool> next_element() override;                           \
    Status leave_array() override;                                  \
    Status end_array_form() override;                               \
    void abandon_array() override;                                  \
    Result<EnumHead> enum_begin() override;                         \
    Status enum_unit_content() override;                            \
    Status enum_end() override;                                     \
    Error fail(std::string message) override;                       \
    Status finish() override;

// "integer `300`", "string \"x\"", "map", ... as in the reader's messages.
std::string describe_token(const Token& token, const Dialect& dialect);
Error invalid_type(Source& src, const Token& token, std::string_view expected);
Error invalid_value(Source& src, const Token& token, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(const std::vector<std::string>& names);

}  // namespace tarnwick::rec
