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
    size_t offset = 0;               // the byte where `start` stands
    bool header = false;
    bool array_header = false;  // [[...]]
    bool in_inline_table = false;
};

// The first place where a table, array or value sits deeper than `limit` levels below the
// root (each key part, header part, array and inline table is one level).
std::optional<Place> first_too_deep(std::string_view text, size_t limit);

// Where a document holds one run of `[[name]]` tables, each followed only by headers under
// `name` (its sub-tables), it may be read one element at a time: each element's lines are a
// document of their own. Cuts stand at the start of the line of each `[[name]]` header; the
// text before the first, and the text from the first header after the run that is not under
// `name` (the tail), are the rest of the document; the tail may still name `name` again (the
// array reopened, or a sub-table reaching back into the last element). This is a plan from a
// lenient pass: whoever follows it must check that the pieces are what it says.
struct Cut {
    size_t offset = 0;  // the first byte of the header's line
    uint32_t line = 1;
};
struct Blocks {
    std::string name;
    std::vector<Cut> cuts;
    std::optional<Cut> tail;  // the line of the first header after the elements
};

// One pass that finds both: nesting beyond `limit` (as first_too_deep), else the cuts, when
// the text has that shape.
struct Shape {
    std::optional<Place> too_deep;
    std::optional<Blocks> blocks;
};
Shape shape_of(std::string_view text, size_t limit);

// The last table header (or, with headers == false, the last key) that starts at or before
// `at`; nothing when there is none. Nesting beyond `limit` ends the search.
std::optional<KeyUse> key_at(std::string_view text, Place at, bool headers, size_t limit);

}  // namespace tarnwick::rec::toml_outline
