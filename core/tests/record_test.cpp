/*
 * Checks the record layer, in which a type describes its keys or variants once and is then read
 * from JSON text, read from a parsed JSON tree, written as JSON and printed for debugging. The
 * demo types supply tarnwick_describe overloads in their own namespace, where argument-dependent
 * lookup finds them. Reading from text reports a line and column with its errors; reading from a
 * tree has no positions and follows some stricter rules. Most error checks compare the whole
 * message, so a change of wording or of the point where a fault is noticed shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwick/record/record.hpp"

namespace rec = tarnwick::rec;
using rec::JsonStyle;

namespace demo {

// Small record used as the body of a variant. Its 8-bit channels give an easy range check: 256 is
// refused.
struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
// The order of the keys is also the order of the array form, so [1,2,3] reads as r, g, b.
void tarnwick_describe(rec::Fields<Rgb>& f) {
    f.name("Rgb").required("r", &Rgb::r).required("g", &Rgb::g).required("b", &Rgb::b);
}

// A variant type kept as a plain struct: kind selects the case, and color has a meaning for
// FlattenCustom alone. The other cases leave color at zero so that the defaulted comparison treats
// two values of the same kind as equal.
struct Mode {
    enum Kind { NoChanges, Preserve, FlattenCustom, Auto } kind = Preserve;
    Rgb color;
    bool operator==(const Mode&) const = default;
};
// A unit variant is a bare name; a data variant has a body of its own type. "flatten-custom" is
// the JSON name, while "FlattenCustom" appears in messages and debug text. The first lambda builds
// a Mode from the body; the second gives the body back, or nothing when the value is another
// variant. The order listed here is the order in the "expected one of" message.
void tarnwick_describe(rec::Variants<Mode>& v) {
    v.name("Mode")
        .unit("no-changes", Mode{Mode::NoChanges, {}})
        .unit("preserve", Mode{Mode::Preserve, {}})
        .data<Rgb>(
            "flatten-custom", "FlattenCustom", [](Rgb c) { return Mode{Mode::FlattenCustom, c}; },
            [](const Mode& m) { return m.kind == Mode::FlattenCustom ? std::optional<Rgb>(m.color) : std::nullopt; })
        .unit("auto", Mode{Mode::Auto, {}});
}

enum class Provider { DirectML, Cpu };
// The JSON name need not match the enumerator: Cpu is read and written as "CPU", and "cpu" is
// refused.
void tarnwick_describe(rec::Variants<Provider>& v) {
    v.name("Provider").unit("DirectML", Provider::DirectML).unit("CPU", Provider::Cpu);
}

// The main test record, with seven keys that mix required, defaulted and optional ones over
// several value types.
struct Cfg {
    std::string target_format;
    uint8_t quality = 80;
    std::optional<uint32_t> max_width;
    bool preserve_exif = false;
    float strength = 10.0f;
    std::vector<std::string> tags;
    std::optional<Mode> mode;
};
// A required key must be present. A defaulted one keeps its member initializer when absent, so
// quality stays 80, but an explicit null is an error. An optional one treats absent and null
// alike. The order sets both the order of writing and the positions in the array form.
void tarnwick_describe(rec::Fields<Cfg>& f) {
    f.name("Cfg")
        .required("target_format", &Cfg::target_format)
        .defaulted("quality", &Cfg::quality)
        .optional("max_width", &Cfg::max_width)
        .defaulted("preserve_exif", &Cfg::preserve_exif)
        .defaulted("strength", &Cfg::strength)
        .defaulted("tags", &Cfg::tags)
        .optional("mode", &Cfg::mode);
}

// Covers the widest integers, a double, a named enum, an array of fixed length and a member that
// takes any JSON value.
struct Wide {
    uint64_t big = 0;
    int64_t signed_big = 0;
    int32_t small = 0;
    double precise = 0;
    Provider provider = Provider::Cpu;
    std::array<uint8_t, 3> rgb{};
    nlohmann::json any;
};
// Since every key has a default, both {} and a short array are accepted.
void tarnwick_describe(rec::Fields<Wide>& f) {
    f.name("Wide")
        .defaulted("big", &Wide::big)
        .defaulted("signed_big", &Wide::signed_big)
        .defaulted("small", &Wide::small)
        .defaulted("precise", &Wide::precise)
        .defaulted("provider", &Wide::provider)
        .defaulted("rgb", &Wide::rgb)
        .defaulted("any", &Wide::any);
}

struct NoArray {
    int32_t a = 0;
};
// The array form is switched off, and the default of 7 given here takes precedence over the
// member's own 0.
void tarnwick_describe(rec::Fields<NoArray>& f) { f.name("NoArray").no_array_form().defaulted("a", &NoArray::a, 7); }

}  // namespace demo

using demo::Cfg;

namespace {
// A success becomes "<ok>", so input that was wrongly accepted shows up as a plain text mismatch
// and no missing error is read.
std::string err(const tarnwick::Result<Cfg>& r) { return r.ok() ? "<ok>" : r.error().full(); }
}  // namespace

TEST(RecordReader, ReadsMapFormWithDefaults) {
    // The unknown key "extra" is skipped with all that is nested in it, and the keys that are
    // absent keep their defaults.
    auto r = rec::read_json<Cfg>(R"({"target_format":"png","extra":{"deep":[1,{"x":null}]},"max_width":640})");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->target_format, "png");
    EXPECT_EQ(r->quality, 80);
    EXPECT_EQ(r->max_width, 640u);
    EXPECT_FALSE(r->preserve_exif);
    EXPECT_EQ(r->strength, 10.0f);
    EXPECT_TRUE(r->tags.empty());
    EXPECT_FALSE(r->mode);

    // White space around the value is allowed, an integer is accepted for a float, and null leaves
    // the optional empty.
    auto s = rec::read_json<Cfg>("\n {\"target_format\": \"a\", \"strength\": 20, \"max_width\": null, \"tags\": [\"x\", \"y\"]}\n\t \r\n");
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_EQ(s->strength, 20.0f);
    EXPECT_FALSE(s->max_width);
    EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
}

// Columns count from 1 and give the last byte consumed when the fault was noticed. In
// {"target_format":"png","quality":300} the digits stand at columns 34 to 36, so the range error
// says 36. A repeated key is noticed at its closing quote, before its value is read, and a missing
// field at the closing brace. Empty input gives column 0.
TEST(RecordReader, ErrorTextsAndPositions) {
    struct Case { std::string text; std::string error; };
    // Some choices that aren't obvious: 8e1 is a floating point number although its value is
    // whole, and 18446744073709551616 is one more than 64 unsigned bits can hold, so it becomes
    // floating point too. A byte order mark isn't skipped. In the array form, an eighth element is
    // reported as trailing characters where it starts.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}", "missing field `target_format` at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected struct Cfg at line 1 column 1"},
        {"null", "invalid type: null, expected struct Cfg at line 1 column 4"},
        {R"({"target_format":"png","quality":300})", "invalid value: integer `300`, expected u8 at line 1 column 36"},
        {R"({"target_format":"png","quality":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 35"},
        {R"({"target_format":"png","quality":80.0})",
         "invalid type: floating point `80.0`, expected u8 at line 1 column 37"},
        {R"({"target_format":"png","quality":8e1})", "invalid type: floating point `80.0`, expected u8 at line 1 column 36"},
        {R"({"target_format":"png","quality":"80"})", "invalid type: string \"80\", expected u8 at line 1 column 37"},
        {R"({"target_format":"png","quality":null})", "invalid type: null, expected u8 at line 1 column 37"},
        {R"({"target_format":"png","quality":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u8 at line 1 column 53"},
        {R"({"target_format":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"({"target_format":"png","preserve_exif":1})", "invalid type: integer `1`, expected a boolean at line 1 column 40"},
        {R"({"target_format":"png","strength":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 37"},
        {R"({"target_format":"png","target_format":"jpg"})", "duplicate field `target_format` at line 1 column 38"},
        {R"({"target_format":"png" , "target_format" :"jpg"})", "duplicate field `target_format` at line 1 column 41"},
        {R"({"target_format":"png","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 33"},
        {R"({"target_format":"png","tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 36"},
        {R"({"target_format":"png"} {})", "trailing characters at line 1 column 25"},
        {R"({"target_format":"png"}x)", "trailing characters at line 1 column 24"},
        {"{\n  \"target_format\": \"png\",\n  \"quality\": 256\n}", "invalid value: integer `256`, expected u8 at line 3 column 16"},
        {"{\n  \"quality\": 1\n}", "missing field `target_format` at line 3 column 1"},
        // Array form.
        {"[]", "invalid length 0, expected struct Cfg with 7 elements at line 1 column 2"},
        {R"(["png"])", "invalid length 2, expected struct Cfg with 7 elements at line 1 column 7"},
        {R"(["png",1,null,true,1.5,[],null,5])", "trailing characters at line 1 column 32"},
        {R"(["png",1,null,true,1.5,[],null,])", "trailing comma at line 1 column 32"},
        {R"(["png",1,null,true,1.5,[],null)", "EOF while parsing a list at line 1 column 30"},
        {R"(["png",300])", "invalid value: integer `300`, expected u8 at line 1 column 10"},
        // Syntax.
        {R"({"target_format" "png"})", "expected `:` at line 1 column 18"},
        {R"({"target_format":"png",})", "trailing comma at line 1 column 24"},
        {R"({"target_format":"png")", "EOF while parsing an object at line 1 column 22"},
        {R"({"target_format":"png" "quality":1})", "expected `,` or `}` at line 1 column 24"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"target_format":tru})", "expected ident at line 1 column 21"},
        {R"({"target_format":01})", "invalid number at line 1 column 19"},
        {R"({"target_format":1.})", "invalid number at line 1 column 20"},
        {R"({"target_format":-x})", "invalid number at line 1 column 19"},
        {R"({"target_format":"png","strength":1e400})", "number out of range at line 1 column 39"},
        {R"({"target_format":"\ud83d"})", "lone leading surrogate in hex escape at line 1 column 24"},
        {R"({"target_format":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 24"},
        {R"({"target_format":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 30"},
        {R"({"target_format":"\q"})", "invalid escape at line 1 column 20"},
        {"{\"target_format\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
        {"{\"target_format\":\"\xff\"}", "invalid unicode code point at line 1 column 19"},
        {R"({"target_format":"abc)", "EOF while parsing a string at line 1 column 21"},
        // Variants.
        {R"({"target_format":"p","mode":"Preserve"})",
         "unknown variant `Preserve`, expected one of `no-changes`, `preserve`, `flatten-custom`, `auto` at line 1 column 38"},
        {R"({"target_format":"p","mode":"flatten-custom"})",
         "invalid type: unit variant, expected struct variant at line 1 column 44"},
        {R"({"target_format":"p","mode":{"auto":1}})", "invalid type: integer `1`, expected unit at line 1 column 37"},
        {R"({"target_format":"p","mode":{"flatten-custom":{"r":1,"g":2}}})", "missing field `b` at line 1 column 59"},
        {R"({"target_format":"p","mode":{"flatten-custom":[1,2]}})",
         "invalid length 2, expected struct variant Mode::FlattenCustom with 3 elements at line 1 column 51"},
        {R"({"target_format":"p","mode":{"flatten-custom":5}})",
         "invalid type: integer `5`, expected struct variant Mode::FlattenCustom at line 1 column 47"},
        {R"({"target_format":"p","mode":{"flatten-custom":{"r":256,"g":0,"b":0}}})",
         "invalid value: integer `256`, expected u8 at line 1 column 54"},
        {R"({"target_format":"p","mode":5})", "expected value at line 1 column 29"},
    };
    for (const auto& c : cases) {
        // Adds the input text to a failure message, since the cases share one comparison line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(err(rec::read_json<Cfg>(c.text)), c.error);
    }
}

TEST(RecordReader, ArrayFormFillsDefaultedTail) {
    // Defaulted keys fill a short array; the first key without a default is reported.
    auto r = rec::read_json<demo::Wide>(R"([5,-6])");
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The two elements go to the first two described keys, and the other keys take their defaults.
    EXPECT_EQ(r->big, 5u);
    EXPECT_EQ(r->signed_big, -6);
    EXPECT_EQ(r->provider, demo::Provider::Cpu);
    // The reported length isn't the number of elements given. Three are given (indexes 0 to 2),
    // the defaulted keys at 3, 4 and 5 fill themselves, and index 6, the optional mode, has no
    // default in array form, so the message says 6. In the same way ["png"] stops at index 2 and
    // reports 2.
    EXPECT_EQ(err(rec::read_json<Cfg>(R"(["png",90,null])")),
              "invalid length 6, expected struct Cfg with 7 elements at line 1 column 15");
    // With all seven elements present the optional keys are read as usual, including a variant
    // with a body.
    auto full = rec::read_json<Cfg>(R"(["png",1,2,true,1.5,["t"],{"flatten-custom":{"r":3,"g":4,"b":5}}])");
    ASSERT_TRUE(full.ok()) << full.error().full();
    EXPECT_EQ(full->mode, (demo::Mode{demo::Mode::FlattenCustom, {3, 4, 5}}));

    // Column 0 shows that the array is refused before its opening bracket is consumed.
    EXPECT_EQ(rec::read_json<demo::NoArray>("[1]").error().full(),
              "invalid type: sequence, expected struct NoArray at line 1 column 0");
    EXPECT_EQ(rec::read_json<demo::NoArray>("{}")->a, 7);
}

TEST(RecordReader, VariantForms) {
    struct Case { const char* mode; demo::Mode expected; };
    // A unit variant can be a bare string or a key with null as its value. The body of a data
    // variant can be an object, where the unknown key "a" is skipped, or an array in key order.
    const Case cases[] = {
        {R"("preserve")", {demo::Mode::Preserve, {}}},
        {R"({"auto":null})", {demo::Mode::Auto, {}}},
        {R"({"flatten-custom":{"r":255,"g":128,"b":0,"a":9}})", {demo::Mode::FlattenCustom, {255, 128, 0}}},
        {R"({"flatten-custom":[1,2,3]})", {demo::Mode::FlattenCustom, {1, 2, 3}}},
    };
    for (const auto& c : cases) {
        // Wraps the variant text in a record, so these forms are read through an optional member
        // and not on their own.
        auto r = rec::read_json<Cfg>(std::string(R"({"target_format":"p","mode":)") + c.mode + "}");
        ASSERT_TRUE(r.ok()) << c.mode << ": " << r.error().full();
        EXPECT_EQ(r->mode, c.expected) << c.mode;
    }
    // For an optional member null means absent and never reaches the variant reader.
    EXPECT_FALSE(rec::read_json<Cfg>(R"({"target_format":"p","mode":null})")->mode);
    // Names are case-sensitive. With two variants the message says "A or B"; the list introduced
    // by "one of" appears with the four of Mode.
    EXPECT_EQ(rec::read_json<demo::Wide>(R"({"provider":"cpu"})").error().full(),
              "unknown variant `cpu`, expected `DirectML` or `CPU` at line 1 column 17");
}

TEST(RecordReader, NumberKinds) {
    auto r = rec::read_json<demo::Wide>(
        R"({"big":18446744073709551615,"signed_big":-9223372036854775808,"small":-5,"precise":0.1,"rgb":[1,2,3]})");
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The largest unsigned and the smallest signed 64-bit values must arrive exactly; a double on
    // the way would round the first of them.
    EXPECT_EQ(r->big, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r->signed_big, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r->small, -5);
    EXPECT_EQ(r->precise, 0.1);
    EXPECT_EQ(r->rgb, (std::array<uint8_t, 3>{1, 2, 3}));

    struct Case { const char* text; const char* error; };
    // The i32 cases are one step outside the range on either side. -0 counts as floating point, so
    // an unsigned member refuses it. A fixed array that is too short is reported by its length at
    // the closing bracket, one that is too long at the first surplus element.
    const Case cases[] = {
        {R"({"small":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
        {R"({"small":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
        {R"({"big":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
        {R"({"rgb":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 12"},
        {R"({"rgb":[1,2,3,4]})", "trailing characters at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::read_json<demo::Wide>(c.text).error().full(), c.error);

    // Floats: integers convert; tiny values underflow to zero; f32 rounds to nearest.
    auto f = rec::read_json<Cfg>(R"({"target_format":"p","strength":1e-400})");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->strength, 0.0f);
    auto g = rec::read_json<Cfg>(R"({"target_format":"p","strength":0.45})");
    // The decimal text must give the same float as the compiler's literal.
    EXPECT_EQ(g->strength, 0.45f);
    auto h = rec::read_json<Cfg>(R"({"target_format":"p","strength":1e300})");
    // 1e300 fits a double, so it is accepted and becomes infinity when narrowed to float. 1e400
    // doesn't fit a double and is refused as out of range in the error cases above.
    EXPECT_TRUE(std::isinf(h->strength));
}

TEST(RecordReader, NestingLimitIs127OpenLevels) {
    // Gives that many brackets opened and closed again: 3 makes [[[]]].
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(rec::read_json<nlohmann::json>(nested(127)).ok());
    // The error is raised at the bracket that opens level 128, so column and level are the same
    // number here.
    EXPECT_EQ(rec::read_json<nlohmann::json>(nested(128)).error().full(),
              "recursion limit exceeded at line 1 column 128");
    // The record's own object counts; skipped values count too.
    const std::string in_record = R"({"target_format":"p","x":)" + nested(126) + "}";
    // One level for the record's brace and 126 for the arrays make exactly 127.
    EXPECT_TRUE(rec::read_json<Cfg>(in_record).ok());
    const std::string too_deep = R"({"target_format":"p","x":)" + nested(127) + "}";
    // The text before the arrays is 25 characters long, and the 127th bracket brings the depth to
    // 128, so the column is 25 + 127 = 152.
    EXPECT_EQ(err(rec::read_json<Cfg>(too_deep)), "recursion limit exceeded at line 1 column 152");
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(rec::read_json<nlohmann::json>(std::string(100000, '[')).ok());
}

TEST(RecordReader, StringsDecodeEscapes) {
    auto r = rec::read_json<Cfg>(R"({"target_format":"\ud83d\ude00 \u00e9\n\"\\\/\b\f\r\t"})");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->target_format, "\xF0\x9F\x98\x80 \xC3\xA9\n\"\\/\b\f\r\t");
    // Characters already in UTF-8 pass through unchanged.
    auto raw = rec::read_json<Cfg>("{\"target_format\":\"caf\xC3\xA9\"}");
    EXPECT_EQ(raw->target_format, "caf\xC3\xA9");
}

// By default a tree is read under stricter rules than text: a variant body must be an object, and
// an array with too many elements is reported by its full length.
TEST(RecordReader, TreeSourceUsesChannelRules) {
    using nlohmann::json;
    auto ok = rec::read_json_tree<Cfg>(json::parse(R"({"target_format":"png","quality":90,"mode":{"auto":null}})"));
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->quality, 90);
    EXPECT_EQ(ok->mode, (demo::Mode{demo::Mode::Auto, {}}));

    struct Case { const char* text; const char* error; };
    // No message has a position. A variant's map must hold exactly one key, so both none and two
    // are refused. The eight-element array gives length 8, where text gives trailing characters,
    // while ["png"] still gives 2, the index of the first key that can't be filled.
    const Case cases[] = {
        {R"({})", "missing field `target_format`"},
        {R"({"target_format":"p","quality":80.0})", "invalid type: floating point `80.0`, expected u8"},
        {R"({"target_format":"p","quality":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"target_format":"p","mode":{"auto":null,"preserve":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"target_format":"p","mode":{}})", "invalid value: map, expected map with a single key"},
        {R"({"target_format":"p","mode":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"target_format":"p","mode":{"flatten-custom":[1,2,3]}})",
         "invalid type: sequence, expected struct variant"},
        {R"({"target_format":"p","mode":"flatten-custom"})", "invalid type: unit variant, expected struct variant"},
        {R"(["png",1,null,true,1.5,[],null,5])", "invalid length 8, expected fewer elements in array"},
        {R"(["png"])", "invalid length 2, expected struct Cfg with 7 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct Cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(err(rec::read_json_tree<Cfg>(json::parse(c.text))), c.error);
    }
}

TEST(JsonWriter, CompactAndPrettyForms) {
    Cfg c;
    c.target_format = "we\"bp";
    c.max_width = 640;
    c.strength = 0.45f;
    c.tags = {"a", "b"};
    c.mode = demo::Mode{demo::Mode::FlattenCustom, {1, 2, 3}};
    // Keys come out in the described order. The float is written as 0.45, the short form that
    // reads back to the same float, and not with the extra digits it would show as a double.
    EXPECT_EQ(*rec::write_json(c),
              R"({"target_format":"we\"bp","quality":80,"max_width":640,"preserve_exif":false,"strength":0.45,)"
              R"("tags":["a","b"],"mode":{"flatten-custom":{"r":1,"g":2,"b":3}}})");
    // An empty list stays on one line as [] even in the pretty form, and a unit variant is written
    // as a bare string.
    c.tags.clear();
    c.mode = demo::Mode{demo::Mode::Auto, {}};
    // This key is written as null when empty; leaving it out has to be asked for in the
    // description.
    c.max_width.reset();
    EXPECT_EQ(*rec::write_json(c, JsonStyle::Pretty),
              "{\n"
              "  \"target_format\": \"we\\\"bp\",\n"
              "  \"quality\": 80,\n"
              "  \"max_width\": null,\n"
              "  \"preserve_exif\": false,\n"
              "  \"strength\": 0.45,\n"
              "  \"tags\": [],\n"
              "  \"mode\": \"auto\"\n"
              "}");
    c.tags = {"x"};
    // A list that isn't empty puts its elements on lines of their own, indented two spaces more
    // than its key.
    EXPECT_NE(rec::write_json(c, JsonStyle::Pretty)->find("\"tags\": [\n    \"x\"\n  ],"), std::string::npos);
}

TEST(JsonWriter, RoundTripsRecords) {
    Cfg c;
    // A tab, a control character without a short escape and a three-byte UTF-8 character: three
    // ways a string can be written.
    c.target_format = "tab\there \x01 \xE2\x82\xAC";
    c.quality = 255;
    // Compared with exact equality below, so the writer must give enough digits to recover the
    // same float.
    c.strength = 1e-7f;
    c.tags = {"", "\\"};
    c.mode = demo::Mode{demo::Mode::FlattenCustom, {9, 8, 7}};
    for (auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
        auto text = rec::write_json(c, style);
        ASSERT_TRUE(text.ok());
        auto back = rec::read_json<Cfg>(*text);
        ASSERT_TRUE(back.ok()) << *text << "\n" << back.error().full();
        EXPECT_EQ(back->target_format, c.target_format);
        EXPECT_EQ(back->quality, c.quality);
        EXPECT_EQ(back->strength, c.strength);
        EXPECT_EQ(back->tags, c.tags);
        EXPECT_EQ(back->mode, c.mode);
    }
    EXPECT_NE(rec::write_json(c)->find(R"("tab\there \u0001 )"), std::string::npos);
}

// JSON has no form for NaN or infinity, and the reader refuses bytes that aren't valid UTF-8, so
// the writer gives an error and not text that couldn't be read again.
TEST(JsonWriter, RefusesWhatCannotBeReadBack) {
    Cfg c;
    c.target_format = "x";
    c.strength = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(rec::write_json(c).ok());
    c.strength = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(rec::write_json(c).ok());
    // Puts a valid number back, so that the byte \xff in the string is the one remaining reason to
    // fail.
    c.strength = 1;
    c.target_format = "bad\xff";
    EXPECT_FALSE(rec::write_json(c).ok());
    // The same check applies inside a value of any kind, not just to described float members.
    EXPECT_FALSE(rec::write_json(nlohmann::json(std::nan(""))).ok());
}

TEST(JsonWriter, AnyValueKeepsNumberKindsAndSortsKeys) {
    // 1.50 and 1e2 stay floating point and are written as 1.5 and 100.0, while -3 and the largest
    // unsigned value stay integers. The second "dup" replaces the first. The keys come out sorted
    // because nlohmann::json keeps its objects in a sorted map.
    auto v = rec::read_json<nlohmann::json>(
        R"({"zebra":1.50,"alpha":1e2,"neg":-3,"big":18446744073709551615,"dup":1,"dup":2,"list":[null,true,"s",{}]})");
    ASSERT_TRUE(v.ok()) << v.error().full();
    EXPECT_EQ(*rec::write_json(*v),
              R"({"alpha":100.0,"big":18446744073709551615,"dup":2,"list":[null,true,"s",{}],"neg":-3,"zebra":1.5})");
    // ordered_json keeps the order of insertion, so the same reader and writer preserve the order
    // of the text.
    auto ordered = rec::read_json<nlohmann::ordered_json>(R"({"zebra":1,"alpha":2})");
    EXPECT_EQ(*rec::write_json(*ordered), R"({"zebra":1,"alpha":2})");
    EXPECT_EQ(*rec::write_json(nlohmann::json::object(), JsonStyle::Pretty), "{}");
    EXPECT_EQ(*rec::write_json(nlohmann::json::parse(R"({"a":{"b":[1,{}]}})"), JsonStyle::Pretty),
              "{\n  \"a\": {\n    \"b\": [\n      1,\n      {}\n    ]\n  }\n}");
}

TEST(RecordReader, VariantNames) {
    EXPECT_EQ(rec::variant_name(demo::Provider::DirectML), "DirectML");
    // For a variant with a body the name is the JSON one, not the "FlattenCustom" used in messages
    // and debug text.
    EXPECT_EQ(rec::variant_name(demo::Mode{demo::Mode::FlattenCustom, {1, 1, 1}}), "flatten-custom");
    EXPECT_EQ(*rec::write_json(demo::Provider::Cpu), R"("CPU")");
}

namespace demo {
struct Section {
    std::optional<uint32_t> a;
    bool b = false;
};
// count_overlong_arrays makes the reader go through the surplus elements and report how many there
// were in total.
void tarnwick_describe(rec::Fields<Section>& f) {
    f.name("Section").count_overlong_arrays().optional("a", &Section::a).defaulted("b", &Section::b);
}
}  // namespace demo

TEST(RecordReader, OverlongArraysCountedWhenTheRecordAsksForIt) {
    EXPECT_EQ(rec::read_json_tree<demo::Section>(nlohmann::json::parse("[1,true,3,4]")).error().full(),
              "invalid length 4, expected 2 elements in sequence");
    // Column 10 is the closing bracket: the text is read to the end of the array to count 3
    // elements. A record without this setting, such as Cfg, stops at the first surplus element.
    EXPECT_EQ(rec::read_json<demo::Section>("[1,true,3]").error().full(),
              "invalid length 3, expected 2 elements in sequence at line 1 column 10");
    // A short array is still fine: the 7 fills a, and b takes its default.
    auto ok = rec::read_json<demo::Section>("[7]");
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->a, 7u);
}

TEST(RecordReader, PairsAndResults) {
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(*rec::read_json<P>("[640, 480]"), P(640, 480));
    // A pair is an array of exactly two elements, and a shorter one reports the number it had.
    EXPECT_EQ(rec::read_json<P>("[640]").error().full(), "invalid length 1, expected a tuple of size 2 at line 1 column 5");
    EXPECT_EQ(*rec::write_json(P(1, 2)), "[1,2]");
    // A Result is written as an object with one key: "Ok" with the value, or "Err" with the
    // message text.
    std::vector<tarnwick::Result<P>> items{P(3, 4), tarnwick::Error("Cancelled")};
    // Uses the writer directly, as code that writes its items one at a time would. The array has
    // to be opened and closed around them, and take comes last, on a writer given up with
    // std::move.
    rec::JsonWriter w;
    w.begin_array();
    for (const auto& it : items) rec::Codec<tarnwick::Result<P>>::write(w, it);
    w.end_array();
    EXPECT_EQ(*std::move(w).take(), R"([{"Ok":[3,4]},{"Err":"Cancelled"}])");
}

TEST(JsonWriter, NonFiniteAsNullWhenAsked) {
    const std::vector<double> v{1.0, std::nan(""), -std::numeric_limits<double>::infinity()};
    // Refusing is the default. Writing null has to be asked for, because a number replaced by null
    // can't be read back as a number.
    EXPECT_FALSE(rec::write_json(v).ok());
    EXPECT_EQ(*rec::write_json(v, JsonStyle::Compact, rec::NonFinite::WriteNull), "[1.0,null,null]");
}

namespace demo {
enum class Shade { Light, Dark };
// One table serves the enum's name lookup, its parser, its JSON form and its error messages, so
// they can't disagree.
inline constexpr auto kShadeTable =
    tarnwick::make_enum_table<Shade>("Shade", {{Shade::Light, "light"}, {Shade::Dark, "dark"}});
// The parameter has no name because its type alone matters: it selects this overload for Shade.
constexpr const auto& tarnwick_enum(Shade) { return kShadeTable; }

// Members are in the order in which the test fills them, as an aggregate. tint and threads are
// both optional but are written differently when empty.
struct Job {
    std::string name;
    std::optional<uint64_t> threads;
    std::optional<Rgb> tint;
    Shade shade = Shade::Dark;
    std::vector<float> weights;
};
// kind applies to the key just before it and replaces the type name in messages, so threads says
// "usize". left_out_when_absent drops the whole key from the output when tint is empty, where
// threads would be written as null.
void tarnwick_describe(rec::Fields<Job>& f) {
    f.name("Job")
        .required("name", &Job::name)
        .optional("threads", &Job::threads)
        .kind("usize")
        .optional("tint", &Job::tint)
        .left_out_when_absent(&Job::tint)
        .defaulted("shade", &Job::shade)
        .defaulted("weights", &Job::weights);
}
}  // namespace demo

TEST(RecordDescription, LeftOutKeysKindNamesAndDebugForm) {
    demo::Job job{"a\"b", 8, std::nullopt, demo::Shade::Light, {10.0f, 0.5f}};
    // tint is missing from the JSON text but appears as None in the debug form, which shows every
    // member.
    EXPECT_EQ(*rec::write_json(job), R"({"name":"a\"b","threads":8,"shade":"light","weights":[10.0,0.5]})");
    EXPECT_EQ(rec::debug_string(job),
              R"(Job { name: "a\"b", threads: Some(8), tint: None, shade: light, weights: [10.0, 0.5] })");
    job.tint = demo::Rgb{1, 2, 3};
    job.threads.reset();
    // Now the other way round: the empty threads is written as null, and tint appears in its
    // described place.
    EXPECT_EQ(*rec::write_json(job),
              R"({"name":"a\"b","threads":null,"tint":{"r":1,"g":2,"b":3},"shade":"light","weights":[10.0,0.5]})");
    // Debug text uses the second name of the variant, not its JSON name.
    EXPECT_EQ(rec::debug_string(demo::Mode{demo::Mode::FlattenCustom, {1, 2, 3}}), "FlattenCustom { r: 1, g: 2, b: 3 }");

    // The kind name replaces the member type's own in messages; null still reads as absent.
    EXPECT_EQ(rec::read_json<demo::Job>(R"({"name":"x","threads":-1})").error().full(),
              "invalid value: integer `-1`, expected usize at line 1 column 24");
    EXPECT_EQ(rec::read_json<demo::Job>(R"({"name":"x","threads":"4"})").error().full(),
              "invalid type: string \"4\", expected usize at line 1 column 25");
    EXPECT_FALSE(rec::read_json<demo::Job>(R"({"name":"x","threads":null})")->threads.has_value());
    // A left-out key is still read, null included.
    EXPECT_FALSE(rec::read_json<demo::Job>(R"({"name":"x","tint":null})")->tint.has_value());
}

namespace demo {
// A number kept as text with a "#" in front: a field whose form differs from its type's.
struct Tagged {
    static tarnwick::Status read(rec::Source& src, uint32_t& out) {
        TRY_ASSIGN(rec::Token tok, src.next(rec::Hint::Text));
        // The kind is tested first, so the text is examined for strings alone. At least two
        // characters are needed, so a "#" by itself is refused.
        if (tok.kind != rec::TokenKind::String || tok.s.size() < 2 || tok.s[0] != '#')
            return rec::invalid_type(src, tok, "a tag like #7");
        out = static_cast<uint32_t>(std::stoul(std::string(tok.s.substr(1))));
        return {};
    }
    // Writes the form that read accepts, so 12 becomes "#12" and comes back as 12.
    static void write(rec::JsonWriter& w, uint32_t v) { w.string("#" + std::to_string(v)); }
    // Adds to the text without quotes, so the debug form shows #12 and not "#12".
    static void debug(std::string& out, uint32_t v) { out += "#" + std::to_string(v); }
};
struct Ticket {
    uint32_t id = 0;
    std::optional<uint32_t> parent;
};
// The as forms put Tagged in place of the member type's own reading and writing. Tagged deals with
// a plain number even for parent: absence, null and the Some(...) or None around the value are
// handled outside it.
void tarnwick_describe(rec::Fields<Ticket>& f) {
    f.name("Ticket").required_as<Tagged>("id", &Ticket::id).optional_as<Tagged>("parent", &Ticket::parent);
}
}  // namespace demo

TEST(RecordDescription, FieldsInAnotherFormThanTheirType) {
    auto t = rec::read_json<demo::Ticket>(R"({"id":"#12","parent":"#3"})");
    ASSERT_TRUE(t.ok()) << t.error().full();
    EXPECT_EQ(t->id, 12u);
    EXPECT_EQ(t->parent, 3u);
    EXPECT_EQ(*rec::write_json(*t), R"({"id":"#12","parent":"#3"})");
    EXPECT_EQ(rec::debug_string(*t), "Ticket { id: #12, parent: Some(#3) }");

    // Absent and null are none; none is written as null.
    for (const char* text : {R"({"id":"#1"})", R"({"id":"#1","parent":null})"}) {
        auto none = rec::read_json<demo::Ticket>(text);
        ASSERT_TRUE(none.ok()) << text;
        // Null never reaches Tagged::read, which would refuse it as not being a string.
        EXPECT_FALSE(none->parent.has_value()) << text;
        EXPECT_EQ(*rec::write_json(*none), R"({"id":"#1","parent":null})");
        EXPECT_EQ(rec::debug_string(*none), "Ticket { id: #1, parent: None }");
    }
    // The codec's own message; a required key stays required.
    EXPECT_EQ(rec::read_json<demo::Ticket>(R"({"id":12})").error().full(),
              "invalid type: integer `12`, expected a tag like #7 at line 1 column 8");
    EXPECT_EQ(rec::read_json<demo::Ticket>(R"({"parent":"#2"})").error().full(),
              "missing field `id` at line 1 column 15");
}

TEST(EnumTable, NamesParserAndMessagesFollowTheTable) {
    using demo::Shade;
    EXPECT_EQ(tarnwick::enum_name(Shade::Dark), "dark");
    EXPECT_EQ(tarnwick::parse_enum<Shade>("light"), Shade::Light);
    // Parsing is case-sensitive and gives an empty optional, not an error, for an unknown name.
    EXPECT_FALSE(tarnwick::parse_enum<Shade>("Light").has_value());
    // The second separator goes before the last name. With two names it is the only one used.
    EXPECT_EQ(tarnwick::join_enum_names<Shade>(", ", " or "), "light or dark");
    EXPECT_EQ(*rec::write_json(Shade::Dark), R"("dark")");
    EXPECT_EQ(rec::read_json<Shade>(R"("dim")").error().full(),
              "unknown variant `dim`, expected `light` or `dark` at line 1 column 5");
}

TEST(JsonTree, OrderedTreeKeepsTextOrderAndLastDuplicate) {
    // Keys are met in the text's order, so the first fault in the text is the one reported;
    // a sorted tree would meet "name" first.
    const char* two_faults = R"({"threads":"many","name":5})";
    // "threads" comes first in the text, so its fault is found first. The message has no position
    // because the source is a tree.
    EXPECT_EQ(rec::read_json_tree<demo::Job>(nlohmann::ordered_json::parse(two_faults)).error().full(),
              "invalid type: string \"many\", expected usize");
    // The same text in a sorted tree: "name" comes before "threads", so the other fault is
    // reported.
    EXPECT_EQ(rec::read_json_tree<demo::Job>(nlohmann::json::parse(two_faults)).error().full(),
              "invalid type: integer `5`, expected a string");
    // A repeated key: its last value, in its first place.
    auto job = rec::read_json_tree<demo::Job>(nlohmann::ordered_json::parse(R"({"name":"x","threads":1,"name":"y"})"));
    ASSERT_TRUE(job.ok()) << job.error().full();
    EXPECT_EQ(job->name, "y");
    auto any = rec::read_json_tree<nlohmann::ordered_json>(nlohmann::ordered_json::parse(R"({"z":1,"a":2,"z":3})"));
    ASSERT_TRUE(any.ok());
    // z keeps its first place but has its last value, 3.
    EXPECT_EQ(any->dump(), R"({"z":3,"a":2})");
    // A file read into a tree keeps the file's leniency: a variant body as an array.
    const auto array_body = nlohmann::json::parse(R"({"flatten-custom":[1,2,3]})");
    // TreeOrigin::File accepts a variant body as an array, as reading from text does. Without it
    // the default rules refuse the same tree, as the next line shows.
    EXPECT_TRUE(rec::read_json_tree<demo::Mode>(array_body, rec::TreeOrigin::File).ok());
    EXPECT_FALSE(rec::read_json_tree<demo::Mode>(array_body).ok());
}
