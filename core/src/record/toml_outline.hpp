#pragma once
// A light pass over TOML text that sees its structure without building it: where each key
// and table header stands, what its parts say once unquoted, which header it falls under,
// and how deep the values nest.
//
// The TOML library builds one table per part of a dotted key or header and recurses through
// them, so a key of tens of thousands of parts brings it down; this pass measures the depth
// first, in bounded stack, so that such text is refused before the library sees it. It also
// names the table and key of a duplicate-key error, which the library's message leaves as
// raw text.
//
// The pass is lenient: text that is not valid TOML is walked through as best it can, never
// refused. Columns count code points from 1, as the library's positions do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::rec::toml_outline {

struct Place {
    uint32_t line = 1, column = 1;
    auto operator<=>(const Place&) const = default;
};

// One key or table header as written.
struct KeyUse {
    Place start;                     // the key's first part, or a header's "["
    std::vector<std::string> parts;  // unquoted and unescaped
    std::vector<Place> part_starts;
    std::vector<std::string> table;  // a key's header in effect (empty: the root)
    bool header = false;
    bool in_inline_table = false;
};

// The first place where a table, array or value sits deeper than `limit` levels below the
// root (each key part, header part, array and inline table is one level).
std::optional<Place> first_too_deep(std::string_view text, size_t limit);

// The last table header (or, with headers == false, the last key) that starts at or before
// `at`; nothing when there is none. Nesting beyond `limit` ends the search.
std::optional<KeyUse> key_at(std::string_view text, Place at, bool headers, size_t limit);

}  // namespace tarnwick::rec::toml_outline
