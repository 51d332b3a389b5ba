/*
 * Words the errors for a token that does not fit: the token is described in the source's dialect,
 * joined to what was expected, and handed to the source's own `fail`, which makes the error.
 */
#include "tarnwick/record/source.hpp"

#include "tarnwick/base/text.hpp"

namespace tarnwick::rec {

std::string describe_token(const Token& t, const Dialect& dialect) {
    switch (t.kind) {
        // The one wording taken from the dialect; TOML's gives "unit value".
        case TokenKind::Null: return std::string(dialect.null_text);
        case TokenKind::Bool: return std::string("boolean `") + (t.b ? "true" : "false") + "`";
        case TokenKind::UInt: return "integer `" + std::to_string(t.u) + "`";
        case TokenKind::Int: return "integer `" + std::to_string(t.i) + "`";
        case TokenKind::Float: return "floating point `" + format_float(t.f, FloatStyle::PlainPoint) + "`";
        case TokenKind::String: return "string " + quote_string(t.s);
        case TokenKind::Object: return "map";
        case TokenKind::Array: return "sequence";
    }
    // Reached only when `kind` holds none of the values above, since each case returns.
    return "value";
}

// TomlSource's `fail` marks the place it last looked at, so call this before reading on.
Error invalid_type(Source& src, const Token& token, std::string_view expected) {
    return src.fail("invalid type: " + describe_token(token, src.dialect()) + ", expected " + std::string(expected));
}

Error invalid_value(Source& src, const Token& token, std::string_view expected) {
    return src.fail("invalid value: " + describe_token(token, src.dialect()) + ", expected " + std::string(expected));
}

// Order is kept and nothing is escaped: a, b gives "`a` or `b`"; a, b, c gives "one of `a`, `b`,
// `c`".
std::string expected_names(const std::vector<std::string>& names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return "`" + names[0] + "`";
    if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += "`" + names[k] + "`";
    }
    return out;
}

}  // namespace tarnwick::rec
