// The YAML and TOML front ends of the record reader: positions and key paths in messages,
// the order of TOML keys, duplicate keys, nesting and alias limits, damaged input.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "record/toml_outline.hpp"
#include "tarnwick/record/record.hpp"
#include "tarnwick/record/toml_source.hpp"
#include "tarnwick/record/yaml_source.hpp"

namespace tarnwick::rec {
namespace {

struct Leaf {
    uint8_t level = 0;
    std::string name;
    bool operator==(const Leaf&) const = default;
};
void tarnwick_describe(Fields<Leaf>& f) {
    f.name("Leaf");
    f.required("level", &Leaf::level);
    f.defaulted("name", &Leaf::name);
}

struct Tree {
    std::vector<Leaf> leaves;
    std::optional<nlohmann::json> data;
};
void tarnwick_describe(Fields<Tree>& f) {
    f.name("Tree");
    f.defaulted("leaves", &Tree::leaves);
    f.optional("data", &Tree::data);
}

TEST(YamlSource, MessagesCarryTheKeyPathAndPosition) {
    const char* text = "leaves:\n  - level: 1\n  - level: 300\n";
    auto r = read_yaml<Tree>(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "leaves[1].level: invalid value: integer `300`, expected u8 at line 3 column 12");

    // A missing key is reported at its mapping, under the mapping's path.
    auto missing = read_yaml<Tree>("leaves:\n  - level: 1\n  - name: x\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "leaves[1]: missing field `level` at line 3 column 5");

    auto root = read_yaml<Leaf>("[1]");
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message(), "invalid type: sequence, expected struct Leaf at line 1 column 1");
}

TEST(YamlSource, AliasesReadTheirAnchorAgain) {
    auto r = read_yaml<Tree>("leaf: &l {level: 7, name: n}\nleaves: [*l, *l, {level: 1}]\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->leaves, (std::vector<Leaf>{{7, "n"}, {7, "n"}, {1, ""}}));
}

// Nine aliases per level, nine levels: about 387 million values when expanded.
std::string laughs() {
    std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        const std::string p = "*a" + std::to_string(i - 1);
        t += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
        for (int k = 1; k < 9; ++k) t += ", " + p;
        t += "]\n";
    }
    return t;
}

TEST(YamlSource, AliasBombsStopAtTheRepetitionLimit) {
    // Skipped under undeclared keys, and read in full into a value.
    for (const std::string& text : {laughs(), laughs() + "data: *a9\n"}) {
        auto r = read_yaml<Tree>(text);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("repetition limit exceeded"), std::string::npos) << r.error().message();
    }
    // A few levels stay well inside the limit and read.
    auto small = read_yaml<Tree>("a: &a [x, x]\nb: &b [*a, *a]\ndata: *b\n");
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(small->data->dump(), R"([["x","x"],["x","x"]])");
    // An anchor used inside its own node never ends.
    auto self = read_yaml<Tree>("a: &a [*a]\n");
    ASSERT_FALSE(self.ok());
    EXPECT_NE(self.error().message().find("repetition limit exceeded"), std::string::npos);
    auto self_read = read_yaml<Tree>("data: &a [*a]\n");
    ASSERT_FALSE(self_read.ok());
}

TEST(YamlSource, EachAliasExpansionCountsOnce) {
    // 300 aliases of one list of 300: 300 expansions, far inside 100 per event of the
    // document, though 90,000 values are read through them.
    std::string text = "base: &j [x0";
    for (int i = 1; i < 300; ++i) text += ", x" + std::to_string(i);
    text += "]\ndata: [*j";
    for (int i = 1; i < 300; ++i) text += ", *j";
    text += "]\n";
    auto r = read_yaml<Tree>(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->data->size(), 300u);
    EXPECT_EQ((*r->data)[299].size(), 300u);
    EXPECT_EQ((*r->data)[299][299], "x299");
}

TEST(YamlSource, NestingLimit) {
    const auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto around = [](int n, const std::string& inner) { return std::string(n, '[') + inner + std::string(n, ']'); };
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{
             // The root mapping is open too: 127 sequences below it make 128.
             {"read", "data: " + brackets(127) + "\n", true},
             {"read", "data: " + brackets(128) + "\n", false},
             {"skipped", "other: " + brackets(127) + "\n", true},
             {"skipped", "other: " + brackets(128) + "\n", false},
             {"skipped mappings", "other: {a: {b: " + brackets(126) + "}}\n", false},
             {"far beyond", "other: " + brackets(5000) + "\n", false},
             // An alias nests its node where it stands.
             {"skipped alias", "a: &a " + brackets(120) + "\nother: " + around(7, "*a") + "\n", true},
             {"skipped alias", "a: &a " + brackets(120) + "\nother: " + around(8, "*a") + "\n", false},
             {"read alias", "a: &a " + brackets(120) + "\ndata: " + around(7, "*a") + "\n", true},
             {"read alias", "a: &a " + brackets(120) + "\ndata: " + around(8, "*a") + "\n", false},
         }) {
        SCOPED_TRACE(c.name + std::string(": ") + c.text.substr(0, 40));
        auto r = read_yaml<Tree>(c.text);
        if (c.ok) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos) << r.error().message();
        }
    }
}

TEST(YamlSource, ByteOrderMarkOpensTheText) {
    const std::string bom = "\xEF\xBB\xBF";
    auto r = read_yaml<Leaf>(bom + "level: 7\nname: n\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (Leaf{7, "n"}));
    // Positions are those of the text without the mark.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"name: n\nlevel: 300\n", "level: invalid value: integer `300`, expected u8 at line 2 column 8"},
             {"level: 300\n", "level: invalid value: integer `300`, expected u8 at line 1 column 8"},
             {"name: n\n", "missing field `level` at line 1 column 1"},
             {"", "missing field `level` at line 1 column 1"},
         }) {
        auto bad = read_yaml<Leaf>(bom + text);
        ASSERT_FALSE(bad.ok()) << text;
        EXPECT_EQ(bad.error().message(), message);
    }
}

TEST(YamlSource, DigitsWithLeadingZerosAreDecimalNumbers) {
    for (const auto& [text, level] : std::vector<std::pair<std::string, int>>{
             {"level: 080", 80}, {"level: 00", 0}, {"level: +007", 7}, {"level: 0255", 255}}) {
        auto r = read_yaml<Leaf>(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
        EXPECT_EQ(r->level, level) << text;
    }
    auto big = read_yaml<Leaf>("level: 0256");
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("invalid value: integer `256`, expected u8"), std::string::npos);
    // A text keeps its digits as written.
    auto text = read_yaml<Leaf>("level: 1\nname: 0755");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->name, "0755");
}

TEST(YamlSource, DamagedText) {
    for (const std::string& text : {std::string("leaves: [\xff]\n"), std::string("a: \"\xc3\"\n"),
                                   std::string("a: b\0c\n", 7), std::string("a: [1, 2\n"), std::string("\t- x")}) {
        auto r = read_yaml<Tree>(text);
        EXPECT_FALSE(r.ok()) << text;
    }
    // A record read in full before a syntax error still fails with the syntax error.
    auto late = read_yaml<Leaf>("level: 1\nname: x\n} oops\n");
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().message().find("line 3"), std::string::npos) << late.error().message();
}

TEST(TomlSource, MessagesShowTheLineWithAMarker) {
    auto r = read_toml<Leaf>("name = \"x\"\nlevel = 300\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "TOML parse error at line 2, column 9\n"
              "  |\n"
              "2 | level = 300\n"
              "  |         ^^^\n"
              "invalid value: integer `300`, expected u8");
    auto syntax = read_toml<Leaf>("level = \n");
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().message().rfind("TOML parse error at line 1, column ", 0), 0u) << syntax.error().message();
    auto empty = read_toml<Leaf>("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `level`");
}

TEST(TomlSource, KeysInTheOrderOfTheText) {
    // Both values are wrong: the first in the text is reported, whatever the key's name.
    auto r = read_toml<Leaf>("name = 5\nlevel = 300\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("invalid type: integer `5`, expected a string"), std::string::npos);
    auto t = read_toml<Tree>("[[leaves]]\nname = \"b\"\nlevel = 2\n[[leaves]]\nlevel = 1\n");
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->leaves, (std::vector<Leaf>{{2, "b"}, {1, ""}}));
}

TEST(TomlSource, DuplicateKeys) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"level = 1\nlevel = 2\n", "duplicate key `level` in document root"},
             {"[t]\nb = 1\nb = 2\n", "duplicate key `b` in table `t`"},
             {"[t.u]\nb = 1\nb = 2\n", "duplicate key `b` in table `t.u`"},
             {"a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`"},
             {"[t]\nx = 1\n[t]\ny = 2\n", "duplicate key `t` in document root"},
             {"x = { a = 1, a = 2 }\n", "duplicate key `a`"},
             // Lines inside multi-line strings and comments open no table.
             {"s = \"\"\"\n[fake]\n\"\"\"\na = 1\na = 2\n", "duplicate key `a` in document root"},
             {"[t]\ns = '''\n[fake]\n'''\na = 1\na = 2\n", "duplicate key `a` in table `t`"},
             {"# [fake]\na = 1\na = 2\n", "duplicate key `a` in document root"},
             // Keys are named by their text, quotes and escapes undone.
             {"[\"my key\"]\na = 1\na = 2\n", "duplicate key `a` in table `my key`"},
             {"[ t . 'a.b' ]\n\"x\\u0041\" = 1\n\"xA\" = 2\n", "duplicate key `xA` in table `t.a.b`"},
             // A dotted key that runs into a value: the part where it does.
             {"a = 1\na.b = 2\n", "duplicate key `a` in document root"},
             {"[t]\nx.y = 1\nx.y.z = 2\n", "duplicate key `y` in table `t.x`"},
             {"x = { a = { b = 1 }, c = 2, c = 3 }\n", "duplicate key `c`"},
         }) {
        auto r = read_toml<Leaf>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        const std::string& m = r.error().message();
        EXPECT_EQ(m.substr(m.rfind('\n') + 1), c.message) << m;
    }
}

TEST(TomlSource, NestingIsRefusedBeforeParsing) {
    const auto parts = [](const char* first, const char* rest, int n) {
        std::string s = first;
        for (int i = 1; i < n; ++i) s += rest;
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{
             {"dotted key", parts("x", ".x", 40000) + " = 1\n", false},
             {"table header", "[" + parts("x", ".x", 40000) + "]\n", false},
             {"array of tables header", "[[" + parts("x", ".x", 40000) + "]]\n", false},
             {"quoted parts", parts("\"x\"", ". 'x'", 40000) + " = 1\n", false},
             {"dotted key at the limit", parts("x", ".x", 256) + " = 1\n", true},
             {"dotted key past the limit", parts("x", ".x", 257) + " = 1\n", false},
             {"header and key", "[" + parts("x", ".x", 200) + "]\n" + parts("y", ".y", 56) + " = 1\n", true},
             {"header and key", "[" + parts("x", ".x", 200) + "]\n" + parts("y", ".y", 57) + " = 1\n", false},
             {"key in inline tables", "a = " + parts("{ b = ", "{ b = ", 200) + parts("{ c", ".c", 60) + " = 1" +
                                          std::string(201, '}') + "\n", false},
             {"arrays", "data = " + std::string(300, '[') + std::string(300, ']') + "\n", false},
             // Brackets and dots in strings and comments are no structure.
             {"strings and comments", "s = \"\"\"\n" + std::string(300, '[') + "\n\"\"\"\nt = '" + parts("x", ".x", 300) +
                                          "'\n# " + std::string(300, '{') + "\nlevel = 1\n", true},
         }) {
        SCOPED_TRACE(c.name);
        auto r = read_toml<Tree>(c.text);
        if (c.ok) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            const std::string& m = r.error().message();
            EXPECT_EQ(m.substr(m.rfind('\n') + 1), "recursion limit exceeded") << m;
        }
    }
    // The marker stands under the first part beyond the limit.
    auto deep = read_toml<Tree>("a = 1\n" + parts("x", ".x", 300) + " = 1\n");
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message().rfind("TOML parse error at line 2, column 513\n", 0), 0u) << deep.error().message();
}

TEST(TomlSource, LimitsAndDamagedText) {
    auto deep = read_toml<Tree>("data = " + std::string(300, '[') + std::string(300, ']') + "\n");
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
    auto bad = read_toml<Leaf>("name = \"\xff\"\nlevel = 1\n");
    ASSERT_FALSE(bad.ok());
    auto big = read_toml<Tree>("data = 9223372036854775808\n");
    ASSERT_FALSE(big.ok());
    // Undeclared values of every kind are skipped.
    auto skip = read_toml<Leaf>("level = 1\nwhen = 1979-05-27T07:32:00Z\nt = 07:32:00\nx = [1, { a = [] }]\n[z]\nq = 1.5\n");
    ASSERT_TRUE(skip.ok()) << skip.error().message();
    EXPECT_EQ(skip->level, 1);
}

TEST(TomlOutline, CutsARunOfArrayTablesAtTheirHeaderLines) {
    struct Case {
        const char* text;
        std::vector<uint32_t> cut_lines;  // empty: no cuts
        uint32_t tail_line = 0;           // 0: nothing after the elements
    };
    for (const Case& c : std::vector<Case>{
             {"a = 1\n[t]\nb = 2\n[[jobs]]\nx = 1\n[jobs.sub]\ny = 2\n[[jobs.more]]\n[[jobs]]\n", {4, 9}},
             {"  [[ \"jobs\" ]] # one\n[[jobs]]\n", {1, 2}},
             // A header-like line in a multi-line string is text.
             {"[[jobs]]\ns = \"\"\"\n[[jobs]]\n[other]\n\"\"\"\n[[jobs]]\n", {1, 6}},
             // Another table ends the elements; what follows it is the tail.
             {"[[jobs]]\nx = 1\n[other]\ny = 1\n", {1}, 3},
             {"[[jobs]]\n[[jobs]]\n  [[other]]\n[jobs2]\n", {1, 2}, 3},
             {"[[jobs]]\n[other]\ns = '''\n[jobs.x]\n'''\n", {1}, 2},
             {"[[jobs]]\n[other] [x]\n", {1}, 2},
             // The tail may reach back into the elements; it stays the tail.
             {"[[jobs]]\n[other]\n[jobs.sub]\n", {1}, 2},
             {"[[jobs]]\n[other]\n[[jobs]]\n", {1}, 2},
             {"[[jobs.sub]]\n[[jobs.sub]]\n", {}},
             {"a = 1\n", {}},
             {"", {}},
         }) {
        const auto shape = toml_outline::shape_of(c.text, 256);
        std::vector<uint32_t> lines;
        uint32_t tail_line = 0;
        if (shape.blocks) {
            if (const auto& tail = shape.blocks->tail) {
                tail_line = tail->line;
                EXPECT_TRUE(tail->offset > 0 && c.text[tail->offset - 1] == '\n') << c.text;
            }
            EXPECT_EQ(shape.blocks->name, "jobs") << c.text;
            for (const auto& cut : shape.blocks->cuts) {
                lines.push_back(cut.line);
                // Each cut is the start of its line.
                EXPECT_TRUE(cut.offset == 0 || c.text[cut.offset - 1] == '\n') << c.text;
            }
        }
        EXPECT_EQ(lines, c.cut_lines) << c.text;
        EXPECT_EQ(tail_line, c.tail_line) << c.text;
    }
}

template <class T>
Result<T> read_one_document(const std::string& text) {
    TRY_ASSIGN(std::unique_ptr<TomlSource> src, TomlSource::parse_as_one_document(text));
    return src->read<T>();
}

// Reads `text` piece by piece and as one document. When either fails, both must fail with the
// same message, holding `expect`, and nothing is returned; otherwise `expect` must be empty
// and both readings come back for the caller to compare.
template <class T>
std::optional<std::pair<T, T>> both_readings(const std::string& text, const std::string& expect) {
    auto by_elements = read_toml<T>(text);
    auto whole = read_one_document<T>(text);
    EXPECT_EQ(by_elements.ok(), whole.ok()) << (by_elements.ok() ? whole : by_elements).error().message();
    if (by_elements.ok() != whole.ok()) return std::nullopt;
    if (!by_elements.ok()) {
        EXPECT_EQ(by_elements.error().message(), whole.error().message());
        EXPECT_NE(by_elements.error().message().find(expect), std::string::npos) << by_elements.error().message();
        return std::nullopt;
    }
    EXPECT_EQ(expect, "");
    return std::pair<T, T>(std::move(by_elements).value(), std::move(whole).value());
}

// A document of [[leaves]] tables is read a few elements at a time; what comes out must be
// what reading it as one document gives. A long comment makes the first element a piece of
// its own, so the later ones are parsed apart from it.
TEST(TomlSource, ElementByElementReadsAsTheWholeDocument) {
    struct Case {
        std::string text;
        std::string expect;  // a part of the message, or empty when the read succeeds
    };
    const std::string pad = "# " + std::string(20000, '.') + "\n";
    const std::string two = "[[leaves]]\nlevel = 1\nname = \"a\"\n" + pad + "[[leaves]]\nlevel = 2\n";
    for (const Case& c : std::vector<Case>{
             {two, ""},
             {"data = { x = [1, 2] }\n\n" + two, ""},
             {"[data]\nx = 1\n" + two, ""},
             {"[[leaves]]\nlevel = 1\n[leaves.extra]\nq = 1\n[[leaves.more]]\nr = 1\n" + pad + "[[leaves]]\nlevel = 2\n" +
                  "[leaves.extra]\n[[leaves]]\nlevel = 3\n",
              ""},
             {"  [[ 'leaves' ]] # first\nlevel = 1\n\t[[\"leaves\"]]\nlevel = 2\n", ""},
             {"[[leaves]]\nlevel = 1\nname = \"\"\"\n[[leaves]]\nlevel = 9\n\"\"\"\n", ""},
             {"\xef\xbb\xbf" + two, ""},
             {two + "leaves = 1\n", ""},
             // Positions in a later element: lines counted from the start of the text.
             {two + "[[leaves]]\nname = \"c\"\nlevel = 300\n", "TOML parse error at line 9, column 9"},
             {two + "[[leaves]]\nname = \"c\"\n", "TOML parse error at line 7, column 1"},
             {two + "[[leaves]]\nlevel = 3\nlevel = 4\n", "duplicate key `level` in table `leaves`"},
             {two + "[[leaves]]\n[leaves.x]\n[leaves.x]\n", "duplicate key `x` in table `leaves`"},
             // A syntax error anywhere outranks a record error before it.
             {"[[leaves]]\nlevel = 300\n" + pad + "[[leaves]]\nlevel = = 1\n", "TOML parse error at line 5, column"},
             // A mistake in a later piece is found by parsing from that piece on, behind the text
             // before the elements: the same place and message as the whole text's.
             {"[data]\nx = 1\n" + two + "[[leaves]]\nlevel = 3\nlevel = 4\n",
              "TOML parse error at line 11, column 9"},
             {"# settings\n\n" + two + "[[leaves]]\nlevel = = 3\n", "TOML parse error at line 10, column 9"},
             {"a = 1\n[[leaves]]\nlevel = 1\n" + pad + "[[leaves]] x\nlevel = 2\n", "TOML parse error at line 5, column 12"},
             {"[[leaves]]\r\nlevel = 1\r\n" + pad + "[[leaves]]\r\nlevel = 2\r\n[leaves]\r\n",
              "TOML parse error at line 6, column 1"},
             // Text that defines the array otherwise is read whole and refused as before.
             {"leaves = []\n" + two, "duplicate key `leaves` in document root"},
             {"leaves.x = 1\n" + two, "TOML parse error at line 2, column 1"},
             {two + "[leaves]\nlevel = 3\n", "TOML parse error at line 7, column 1"},
         }) {
        SCOPED_TRACE(c.text);
        auto read = both_readings<Tree>(c.text, c.expect);
        if (!read) continue;
        const auto& [by_elements, whole] = *read;
        EXPECT_EQ(by_elements.leaves, whole.leaves);
        EXPECT_EQ(by_elements.data, whole.data);
        EXPECT_FALSE(by_elements.leaves.empty());
        // Read a second time from the same source, the elements are parsed again.
        auto src = TomlSource::parse(c.text);
        ASSERT_TRUE(src.ok());
        ASSERT_TRUE((*src)->read<Tree>().ok());
        auto again = (*src)->read<Tree>();
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(again->leaves, whole.leaves);
    }
}

// The elements after the first piece are parsed only as the reader reaches them, yet a syntax
// error in any of them must still be the answer, whether the record failed before it or never
// read the array at all, and the source must say so when asked after a failed read.
TEST(TomlSource, ALaterSyntaxErrorOutranksTheRecord) {
    const std::string pad = "# " + std::string(20000, '.') + "\n";
    const std::string broken = "[[leaves]]\nlevel = 1\n" + pad + "[[leaves]]\nlevel = = 2\n";
    // The array read after a record error in the first element, and not read at all (`Leaf`
    // declares no `leaves`; its own fields fail or succeed before the pieces are seen).
    auto tree = read_toml<Tree>("data = 1\n[[leaves]]\nlevel = 300\n" + pad + "[[leaves]]\nlevel = = 2\n");
    ASSERT_FALSE(tree.ok());
    EXPECT_NE(tree.error().message().find("TOML parse error at line 6, column"), std::string::npos) << tree.error().message();
    for (const std::string& head : {std::string(), std::string("level = 1\n"), std::string("level = 300\n")}) {
        SCOPED_TRACE(head);
        const uint32_t shift = head.empty() ? 0 : 1;
        const std::string expect = "TOML parse error at line " + std::to_string(5 + shift) + ", column";
        const std::string text = head + broken;
        auto leaf = read_toml<Leaf>(text);
        ASSERT_FALSE(leaf.ok());
        EXPECT_NE(leaf.error().message().find(expect), std::string::npos) << leaf.error().message();
        auto src = TomlSource::parse(text);
        ASSERT_TRUE(src.ok()) << src.error().message();
        const Status before = (*src)->check();
        ASSERT_FALSE(before.ok());
        EXPECT_EQ(before.error().message(), leaf.error().message());
        auto again = (*src)->read<Tree>();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message(), leaf.error().message());
    }
    // Without the damage the record's own outcome stands.
    std::string fixed = broken;
    fixed.replace(fixed.find("= = 2"), 5, "= 2");
    const std::string text = "level = 300\n" + fixed;
    auto src = TomlSource::parse(text);
    ASSERT_TRUE(src.ok());
    auto leaf = (*src)->read<Leaf>();
    ASSERT_FALSE(leaf.ok());
    EXPECT_NE(leaf.error().message().find("expected u8"), std::string::npos) << leaf.error().message();
    EXPECT_TRUE((*src)->check().ok());
    auto tree_ok = (*src)->read<Tree>();
    ASSERT_TRUE(tree_ok.ok()) << tree_ok.error().message();
    EXPECT_EQ(tree_ok->leaves, (std::vector<Leaf>{{1, ""}, {2, ""}}));
}

struct Grove {
    std::vector<Leaf> leaves;
    std::optional<Leaf> crown;
    std::optional<nlohmann::json> other;
};
void tarnwick_describe(Fields<Grove>& f) {
    f.name("Grove");
    f.defaulted("leaves", &Grove::leaves);
    f.optional("crown", &Grove::crown);
    f.optional("other", &Grove::other);
}

// Tables after the elements are parsed with the last piece, behind the text before the
// elements, the lines between left empty; what comes out must still be what the whole
// document gives: keys in the order of the text on both sides of the array, places counted
// in the whole text, elements the tail adds or reaches into, and the whole text's error when
// the tail clashes with the head or with the last element.
TEST(TomlSource, TablesAfterTheElementsReadAsTheWholeDocument) {
    struct Case {
        std::string text;
        std::string expect;  // a part of the message, or empty when the read succeeds
    };
    const std::string pad = "# " + std::string(20000, '.') + "\n";
    const std::string two = "[[leaves]]\nlevel = 1\n" + pad + "[[leaves]]\nlevel = 2\n";
    const std::string bad_two = "[[leaves]]\nlevel = 1\n" + pad + "[[leaves]]\nlevel = 300\n";
    for (const Case& c : std::vector<Case>{
             {two + "[crown]\nlevel = 5\n", ""},
             {"[crown]\nlevel = 5\n" + two + "[other]\nx = 1\n[other.sub]\ny = [1, 2]\n", ""},
             {"[other.sub]\nx = 1\n" + two + "\n  [ other ] # again\ny = { z = 1 }\n", ""},
             {two + "[other]\ns = '''\n[[leaves]]\nlevel = 9\n'''\n", ""},
             {"[[leaves]]\r\nlevel = 1\r\n" + pad + "[[leaves]]\r\nlevel = 2\r\n[crown]\r\nlevel = 3\r\n", ""},
             // Record errors: the first in the text wins, the array standing among the root's
             // keys where its first header does.
             {bad_two + "[crown]\nlevel = 300\n", "TOML parse error at line 5, column 9"},
             {"[crown]\nlevel = 300\n" + bad_two, "TOML parse error at line 2, column 9"},
             {two + "[crown]\nlevel = 300\n", "TOML parse error at line 7, column 9"},
             // Mistakes in the tail, placed in the whole text.
             {two + "[other]\nx = 1\nx = 2\n", "duplicate key `x` in table `other`"},
             {two + "[other]\nx = = 1\n", "TOML parse error at line 7, column 5"},
             {"[crown]\nlevel = 1\n" + two + "[crown]\n", "duplicate key `crown` in document root"},
             {"crown.level = 1\n" + two + "[crown]\n", "TOML parse error at line 7, column"},
             {"crown = { level = 1 }\n" + two + "[crown.x]\n", "TOML parse error at line 7, column 11"},
             // A syntax error in a piece outranks the tail's.
             {"[[leaves]]\nlevel = 1\n" + pad + "[[leaves]]\nlevel = = 2\n[other]\nx = = 1\n",
              "TOML parse error at line 5, column"},
             // A tail that reaches back into the elements.
             {two + "[other]\n[leaves.extra]\nq = 1\n", ""},
             {two + "[other]\n[[leaves]]\nlevel = 3\n[crown]\nlevel = 4\n[[leaves]]\n[leaves.x]\nlevel = 5\n", ""},
             {two + "[other]\n[[leaves]]\nlevel = 300\n", "TOML parse error at line 8, column 9"},
             {two + "[leaves.x]\n[other]\n[leaves.x]\n", "duplicate key `x` in table `leaves`"},
             {two + "[other]\n[leaves]\n", "TOML parse error at line 7, column 1"},
             {"[[leaves]]\nlevel = 1\n[other]\n[[leaves]]\nlevel = 2\n" + pad + "[[leaves]]\nlevel = 3\n", ""},
         }) {
        SCOPED_TRACE(c.text);
        auto read = both_readings<Grove>(c.text, c.expect);
        if (!read) continue;
        const auto& [by_elements, whole] = *read;
        EXPECT_EQ(by_elements.leaves, whole.leaves);
        EXPECT_EQ(by_elements.crown, whole.crown);
        EXPECT_EQ(by_elements.other, whole.other);
        EXPECT_GE(by_elements.leaves.size(), 2u);
    }
}

}  // namespace
}  // namespace tarnwick::rec
