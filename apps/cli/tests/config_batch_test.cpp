// The batch configuration file and the transparency mode, read from YAML, JSON and TOML.

#include <gtest/gtest.h>

#include <functional>

#include "config/jobs_config.hpp"
#include "config/validate_config.hpp"
#include "config_test_util.hpp"

namespace tarnwick::cli::config {
namespace {

using test::Fmt;
// Short tags for the format column of the row tables below; the tag a row carries picks the parser
// that gets its text.
constexpr Fmt kY = Fmt::Yaml, kJ = Fmt::Json, kT = Fmt::Toml;

// Gives the three parsers one signature, so a single table can mix formats and run_rows can use
// this as its reader. A new format needs a case here and a tag above; a value outside the cases
// falls through to the error at the end.
Result<BatchConfig> read_batch(Fmt f, const std::string& text) {
    switch (f) {
        case Fmt::Yaml: return parse_batch_config_yaml(text);
        case Fmt::Json: return parse_batch_config_json(text);
        case Fmt::Toml: return parse_batch_config_toml(text);
    }
    return Error("?");
}

// Builds an expected record: the two required keys are set, the rest keep BatchConfig's own
// defaults, and `tweak` changes what a row needs. The rows therefore pin those defaults too. The
// JSON array row, for example, spells both flags as true, yet its expected record sets only
// preserve_exif, so auto_rotate must default to true. In the same way the row with every key shows
// that preserve_exif defaults to false.
BatchConfig batch(std::string format, uint8_t quality, const std::function<void(BatchConfig&)>& tweak = {}) {
    BatchConfig c;
    c.target_format = std::move(format);
    c.quality = quality;
    // An empty std::function tests as false here; calling it would throw std::bad_function_call.
    if (tweak) tweak(c);
    return c;
}

TransparencyMode custom(uint8_t r, uint8_t g, uint8_t b) { return TransparencyMode::flatten_custom(r, g, b); }

// The tail shared by the unknown-variant messages. The names and their order are part of the
// expected text, so adding, renaming or moving a variant means changing this string with it.
const std::string kAllVariants =
    "one of `no-changes`, `preserve`, `flatten-white`, `flatten-black`, `flatten-custom`, `auto`";

// The accepted inputs. A row holds a name, the format, the text and the expected record, and rows
// of different formats share one record to show that they agree. Undeclared keys are skipped
// whatever their shape, be it a nested mapping, a list or a YAML merge key. Key names match
// exactly, so `Quality` and `max-width` count as undeclared and their values are not checked.
TEST(BatchConfigReader, Records) {
    const BatchConfig example = batch("webp", 85, [](BatchConfig& c) {
        c.max_width = 1920;
        c.max_height = 1080;
        c.preserve_exif = true;
        c.transparency_mode = TransparencyMode::flatten_white();
    });
    const BatchConfig minimal = batch("webp", 85);
    // An array carries its values by position: format, quality, maximum width and height, the two
    // target sizes, the two flags and the transparency mode. The YAML numbers reach 80 in several
    // spellings: 0x50 is 5*16, 0o120 and 0b1010000 are both 64+16, and 080 is decimal. What a bare
    // scalar means depends on its field: `~` leaves a size unset but is the text "~" for
    // target_format, where 123 and 007 are also kept as written.
    test::run_rows<BatchConfig>(
        {
            {"example", kY,
             "target_format: webp\nquality: 85\nmax_width: 1920\nmax_height: 1080\npreserve_exif: true\n"
             "transparency_mode: flatten-white\n",
             example},
            {"example", kJ,
             R"({"target_format": "webp", "quality": 85, "max_width": 1920, "max_height": 1080,
                 "preserve_exif": true, "transparency_mode": "flatten-white"})",
             example},
            {"example", kT,
             "target_format = \"webp\"\nquality = 85\nmax_width = 1920\nmax_height = 1080\npreserve_exif = true\n"
             "transparency_mode = \"flatten-white\"\n",
             example},
            {"array form", kJ, R"(["webp", 85, 1920, 1080, null, null, true, true, "flatten-white"])", example},
            {"only the required keys", kY, "target_format: webp\nquality: 85", minimal},
            {"only the required keys", kJ, R"({"quality": 85, "target_format": "webp"})", minimal},
            {"only the required keys", kT, "quality = 85\ntarget_format = \"webp\"", minimal},
            {"every key", kJ,
             R"({"target_format": "png", "quality": 255, "max_width": 0, "max_height": 4294967295,
                 "target_width": 10, "target_height": 20, "preserve_exif": false, "auto_rotate": false})",
             batch("png", 255, [](BatchConfig& c) {
                 // Both ends of the u32 range are accepted. Zero is a real value and not the same
                 // as unset, and 4294967295 is 2^32 - 1; one more is refused in the failure rows.
                 c.max_width = 0;
                 c.max_height = 4294967295u;
                 c.target_width = 10;
                 c.target_height = 20;
                 c.auto_rotate = false;
             })},
            {"undeclared keys of every shape", kY,
             "Quality: x\nmax-width: 5\nwatermark: {image_path: a.png}\nlist: [1, [2]]\n"
             "base: &b {x: 1}\n<<: *b\ntarget_format: webp\nquality: 85\n",
             minimal},
            {"undeclared keys of every shape", kJ,
             R"({"Quality": "x", "watermark": {"a": [1, {"b": null}]}, "target_format": "webp", "quality": 85})",
             minimal},
            {"undeclared keys of every shape", kT,
             "target_format = \"webp\"\nquality = 85\nmaxWidth = 3\n[watermark]\nimage_path = \"a.png\"\n", minimal},
            // YAML plain scalars: numbers in other bases, signs, texts from any scalar.
            {"quality +80", kY, "target_format: webp\nquality: +80", batch("webp", 80)},
            {"quality 0x50", kY, "target_format: webp\nquality: 0x50", batch("webp", 80)},
            {"decimal digits with leading zeros", kY, "target_format: webp\nquality: 080\nmax_width: 00\nmax_height: 0019",
             batch("webp", 80, [](BatchConfig& c) {
                 // Zeros in front do not make a number octal: 00 is 0, and 0019 is 19, which base
                 // eight could not even write.
                 c.max_width = 0;
                 c.max_height = 19;
             })},
            {"a text keeps its leading zeros", kY, "target_format: 007\nquality: +080", batch("007", 80)},
            {"quality 0o120 and 0b1010000", kY, "target_format: webp\nquality: 0o120\nmax_width: 0b1010000",
             batch("webp", 80, [](BatchConfig& c) { c.max_width = 80; })},
            {"format as a number", kY, "target_format: 123\nquality: 1", batch("123", 1)},
            {"format written as nothing", kY, "target_format:\nquality: 1", batch("", 1)},
            {"format ~ and null are texts", kY, "target_format: ~\nquality: 1", batch("~", 1)},
            {"booleans in capitals", kY, "target_format: a\nquality: 1\npreserve_exif: TRUE\nauto_rotate: False",
             batch("a", 1, [](BatchConfig& c) {
                 // TRUE and False are read as booleans, while `yes` and the quoted 'true' stay
                 // strings and are refused in the failure rows.
                 c.preserve_exif = true;
                 c.auto_rotate = false;
             })},
            {"nulls leave sizes unset", kY, "target_format: a\nquality: 1\nmax_width: ~\nmax_height:\ntarget_width: null",
             batch("a", 1)},
            {"nulls leave sizes unset", kJ,
             R"({"target_format": "a", "quality": 1, "max_width": null, "transparency_mode": null})", batch("a", 1)},
            {"anchors and aliases", kY, "f: &f webp\nq: &q 85\ntarget_format: *f\nquality: *q", minimal},
            {"flow mapping", kY, "{target_format: webp, quality: 85}", minimal},
        },
        read_batch);
}

// Refused inputs with their error texts. When a text has two faults, the rows also fix which one
// is reported. A bad value wins over a missing key, because a key is known to be missing only once
// the whole record has been read. In YAML a type error wins over a syntax error further down, yet
// a syntax error after a complete record still fails the read.
TEST(BatchConfigReader, Failures) {
    // The expected text depends on the format, so a message cannot simply be copied between rows.
    // Empty input is an empty record in YAML and TOML, hence the missing target_format, but an
    // unfinished value in JSON. For a quality of -1 YAML reports a wrong type, JSON and TOML a
    // wrong value. A repeated key is a duplicate field in YAML and JSON, and a duplicate key of
    // the document root in TOML. The size rows use 4294967296, which is 2^32 and one past the u32
    // range.
    test::run_rows<BatchConfig>(
        {
            {"empty text", kY, "", "missing field `target_format`"},
            {"empty text", kT, "", "missing field `target_format`"},
            {"empty text", kJ, "", "EOF while parsing a value"},
            {"only a comment", kY, "# nothing\n", "missing field `target_format`"},
            {"only a comment", kT, "# nothing\n", "missing field `target_format`"},
            {"document marker alone", kY, "---\n", "missing field `target_format`"},
            {"two documents", kY, "target_format: a\nquality: 1\n---\ntarget_format: b\nquality: 2\n",
             "deserializing from YAML containing more than one document is not supported"},
            {"an empty second document", kY, "target_format: a\nquality: 1\n---\n",
             "deserializing from YAML containing more than one document is not supported"},
            {"white space after the object", kJ, "{\"target_format\": \"a\", \"quality\": 1} {}", "trailing characters"},
            {"byte-order mark", kJ, "\xEF\xBB\xBF{\"target_format\": \"a\", \"quality\": 1}", "expected value"},
            {"quality missing", kY, "target_format: a", "missing field `quality`"},
            {"quality missing", kJ, R"({"target_format": "a"})", "missing field `quality`"},
            {"quality missing", kT, "target_format = \"a\"", "missing field `quality`"},
            {"a misspelt key is only missing", kT, "target_format = \"a\"\nQuality = 1", "missing field `quality`"},
            {"a bad value wins over a missing key", kY, "quality: '80'", "invalid type: string \"80\", expected u8"},
            {"a bad value wins over a missing key", kJ, R"({"quality": "80"})", "invalid type: string \"80\", expected u8"},
            {"a bad value wins over a missing key", kT, "quality = \"80\"", "invalid type: string \"80\", expected u8"},
            {"quality 256", kY, "target_format: a\nquality: 256", "invalid value: integer `256`, expected u8"},
            {"quality 256", kJ, R"({"target_format": "a", "quality": 256})", "invalid value: integer `256`, expected u8"},
            {"quality 256", kT, "target_format = \"a\"\nquality = 256", "invalid value: integer `256`, expected u8"},
            {"quality -1", kY, "target_format: a\nquality: -1", "invalid type: integer `-1`, expected u8"},
            {"quality -1", kJ, R"({"target_format": "a", "quality": -1})", "invalid value: integer `-1`, expected u8"},
            {"quality -1", kT, "target_format = \"a\"\nquality = -1", "invalid value: integer `-1`, expected u8"},
            {"quality 80.0", kY, "target_format: a\nquality: 80.0", "invalid type: floating point `80.0`, expected u8"},
            {"quality 80.0", kJ, R"({"target_format": "a", "quality": 80.0})",
             "invalid type: floating point `80.0`, expected u8"},
            {"quality 80.0", kT, "target_format = \"a\"\nquality = 80.0", "invalid type: floating point `80.0`, expected u8"},
            {"leading zeros and a sign", kY, "target_format: a\nquality: -080", "invalid type: integer `-80`, expected u8"},
            {"width beyond u32", kJ, R"({"target_format": "a", "quality": 1, "max_width": 4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
            {"width beyond u32", kT, "target_format = \"a\"\nquality = 1\ntarget_width = 4294967296",
             "invalid value: integer `4294967296`, expected u32"},
            {"duplicate key", kY, "target_format: a\nquality: 1\nquality: 2", "duplicate field `quality`"},
            {"duplicate key", kJ, R"({"target_format": "a", "quality": 1, "quality": 2})", "duplicate field `quality`"},
            {"duplicate key", kT, "target_format = \"a\"\nquality = 1\nquality = 2",
             "duplicate key `quality` in document root"},
            {"format as a number", kJ, R"({"target_format": 123, "quality": 1})",
             "invalid type: integer `123`, expected a string"},
            {"format as a number", kT, "target_format = 123\nquality = 1", "invalid type: integer `123`, expected a string"},
            {"null flag", kJ, R"({"target_format": "a", "quality": 1, "auto_rotate": null})",
             "invalid type: null, expected a boolean"},
            {"null flag", kY, "target_format: a\nquality: 1\nauto_rotate: ~", "invalid type: unit value, expected a boolean"},
            {"flag written as nothing", kY, "target_format: a\nquality: 1\npreserve_exif:",
             "invalid type: unit value, expected a boolean"},
            {"quoted flag", kY, "target_format: a\nquality: 1\npreserve_exif: 'true'",
             "invalid type: string \"true\", expected a boolean"},
            {"flag as yes", kY, "target_format: a\nquality: 1\npreserve_exif: yes",
             "invalid type: string \"yes\", expected a boolean"},
            {"empty array", kJ, "[]", "invalid length 0, expected struct BatchConfig with 9 elements"},
            {"array of two", kJ, R"(["a", 1])", "invalid length 2, expected struct BatchConfig with 9 elements"},
            {"array of four", kJ, R"(["a", 1, null, null])", "invalid length 8, expected struct BatchConfig with 9 elements"},
            {"array of eight", kJ, R"(["a", 1, null, null, null, null, true, true])",
             "invalid length 8, expected struct BatchConfig with 9 elements"},
            {"array of ten", kJ, R"(["a", 1, null, null, null, null, true, true, null, 1])", "trailing characters"},
            {"array form with a trailing comma", kJ, R"(["a", 1, null, null, null, null, true, true, null,])",
             "trailing comma"},
            {"a sequence", kY, "- webp\n- 85\n", "invalid type: sequence, expected struct BatchConfig"},
            {"a scalar", kY, "hello", "invalid type: string \"hello\", expected struct BatchConfig"},
            {"null", kJ, "null", "invalid type: null, expected struct BatchConfig"},
            {"keys under a table header", kT, "[batch]\ntarget_format = \"a\"\nquality = 1",
             "missing field `target_format`"},
            {"a key that is a sequence", kY, "[a]: 1\n", "invalid type: sequence, expected field identifier"},
            {"syntax error after the record", kY, "target_format: a\nquality: 1\nx: [\n",
             "did not find expected node content at line 4 column 1, while parsing a flow node"},
            {"type error before a syntax error", kY, "target_format: a\nquality: x\ny: [\n",
             "invalid type: string \"x\", expected u8"},
            {"unknown anchor", kY, "target_format: *nothing\nquality: 1", "unknown anchor"},
        },
        read_batch);
}

// The accepted spellings of the mode. A variant without data is a plain name in the three formats.
// flatten-custom carries r, g and b: YAML writes it as a tag before a mapping, while JSON and TOML
// write an object or table with the variant as its one key and also take the channels as an array.
TEST(TransparencyModeReader, Forms) {
    // Takes an optional, so one helper serves the rows that expect a mode and those that expect
    // none.
    auto with = [](std::optional<TransparencyMode> m) { return batch("a", 1, [m](BatchConfig& c) { c.transparency_mode = m; }); };
    // The three prefixes stop right before the mode's value. The JSON one leaves its object open,
    // so a JSON row has to end with one extra closing brace.
    const std::string head_y = "target_format: a\nquality: 1\ntransparency_mode: ";
    const std::string head_t = "target_format = \"a\"\nquality = 1\ntransparency_mode = ";
    const std::string head_j = R"({"target_format": "a", "quality": 1, "transparency_mode": )";
    // Some forms tolerate an extra channel: the YAML mapping and the JSON object ignore the key
    // `a`, and a TOML array ignores its fourth element, so these still give (1, 2, 3). A TOML
    // table refuses extra keys, as the next test shows. TOML also accepts an empty table or array
    // as the content of a variant without data. A YAML alias brings the tag along with the
    // mapping, so `*c` yields (4, 5, 6). An empty YAML value or a bare `~` means no mode.
    test::run_rows<BatchConfig>(
        {
            {"plain name", kY, head_y + "preserve", with(TransparencyMode::preserve())},
            {"quoted name", kY, head_y + "\"preserve\"", with(TransparencyMode::preserve())},
            {"tagged unit variant", kY, head_y + "!auto", with(TransparencyMode::auto_mode())},
            {"tagged unit variant with null", kY, head_y + "!no-changes ~", with(TransparencyMode::no_changes())},
            {"nothing", kY, head_y, with(std::nullopt)},
            {"tilde", kY, head_y + "~", with(std::nullopt)},
            {"custom colour", kY, head_y + "!flatten-custom {r: 255, g: 128, b: 0}", with(custom(255, 128, 0))},
            {"custom colour, block style", kY, head_y + "!flatten-custom\n  r: 1\n  g: 2\n  b: 3\n  a: 9",
             with(custom(1, 2, 3))},
            {"custom colour through an alias", kY,
             "c: &c !flatten-custom {r: 4, g: 5, b: 6}\ntarget_format: a\nquality: 1\ntransparency_mode: *c",
             with(custom(4, 5, 6))},
            {"string", kT, head_t + "\"auto\"", with(TransparencyMode::auto_mode())},
            {"custom colour", kT, head_t + "{ flatten-custom = { r = 255, g = 128, b = 0 } }", with(custom(255, 128, 0))},
            {"custom colour as an array", kT, head_t + "{ flatten-custom = [1, 2, 3, 4] }", with(custom(1, 2, 3))},
            {"unit variant with an empty table", kT, head_t + "{ preserve = {} }", with(TransparencyMode::preserve())},
            {"unit variant with an empty array", kT, head_t + "{ preserve = [] }", with(TransparencyMode::preserve())},
            {"table header, first key", kT,
             "target_format = \"a\"\nquality = 1\n[transparency_mode.flatten-custom]\nr = 7\ng = 8\nb = 9\n",
             with(custom(7, 8, 9))},
            {"string", kJ, head_j + "\"flatten-black\"}", with(TransparencyMode::flatten_black())},
            {"custom colour", kJ, head_j + R"({"flatten-custom": {"r": 1, "g": 2, "b": 3, "a": 4}}})",
             with(custom(1, 2, 3))},
            {"custom colour as an array", kJ, head_j + R"({"flatten-custom": [1, 2, 3]}})", with(custom(1, 2, 3))},
        },
        read_batch);
}

// Inputs close to the accepted forms that must fail. Variant names match exactly, so a capital or
// an underscore makes one unknown. A quoted "~" is a string and is looked up as a name, unlike the
// bare null. flatten-custom by name alone is refused in the three formats because its channels are
// missing. In YAML a variant with data needs its tag, so the one-key mapping that JSON uses is
// refused as an untagged map.
TEST(TransparencyModeReader, Refusals) {
    const std::string head_y = "target_format: a\nquality: 1\ntransparency_mode: ";
    const std::string head_t = "target_format = \"a\"\nquality = 1\ntransparency_mode = ";
    const std::string head_j = R"({"target_format": "a", "quality": 1, "transparency_mode": )";
    // What YAML says it wanted when a mapping or sequence arrives without a tag; three rows share
    // it.
    const std::string tag_needed = "a YAML tag starting with '!'";
    // TOML messages depend on how the table was written: an inline `{}` and an empty
    // [transparency_mode] header fail with different words, so both have a row. Extra keys are
    // listed in the order of the text, z before a, and are reported ahead of the missing g and b.
    // Missing channels are found in the order r, g, b: a tag without content names `r`, while r
    // and g alone name `b`. Channels are u8, so 256 is refused in the three formats and 1.5 is not
    // rounded.
    test::run_rows<BatchConfig>(
        {
            {"name with a capital", kY, head_y + "Preserve", "unknown variant `Preserve`, expected " + kAllVariants},
            {"name with an underscore", kT, head_t + "\"flatten_white\"",
             "unknown variant `flatten_white`, expected " + kAllVariants},
            {"quoted tilde", kY, head_y + "\"~\"", "unknown variant `~`, expected " + kAllVariants},
            {"unknown tag", kY, head_y + "!sepia", "unknown variant `sepia`, expected " + kAllVariants},
            {"data variant by name", kY, head_y + "flatten-custom", "invalid type: unit variant, expected struct variant"},
            {"data variant by name", kT, head_t + "\"flatten-custom\"", "invalid type: unit variant, expected struct variant"},
            {"data variant by name", kJ, head_j + "\"flatten-custom\"}", "invalid type: unit variant, expected struct variant"},
            {"mapping without a tag", kY, head_y + "{r: 1, g: 2, b: 3}", "invalid type: map, expected " + tag_needed},
            {"the JSON shape in YAML", kY, head_y + "{flatten-custom: {r: 1, g: 2, b: 3}}",
             "invalid type: map, expected " + tag_needed},
            {"sequence without a tag", kY, head_y + "[1, 2, 3]", "invalid type: sequence, expected " + tag_needed},
            {"tagged sequence", kY, head_y + "!flatten-custom [1, 2, 3]",
             "invalid type: sequence, expected struct variant TransparencyMode::FlattenCustom"},
            {"tagged scalar", kY, head_y + "!flatten-custom 5",
             "invalid type: integer `5`, expected struct variant TransparencyMode::FlattenCustom"},
            {"no blue", kY, head_y + "!flatten-custom {r: 1, g: 2}", "missing field `b`"},
            {"empty content", kY, head_y + "!flatten-custom", "missing field `r`"},
            {"channel 256", kY, head_y + "!flatten-custom {r: 256, g: 0, b: 0}", "invalid value: integer `256`, expected u8"},
            {"channel 256", kT, head_t + "{ flatten-custom = { r = 256, g = 0, b = 0 } }",
             "invalid value: integer `256`, expected u8"},
            {"channel 256", kJ, head_j + R"({"flatten-custom": {"r": 256, "g": 0, "b": 0}}})",
             "invalid value: integer `256`, expected u8"},
            {"negative channel", kY, head_y + "!flatten-custom {r: -1, g: 0, b: 0}", "invalid type: integer `-1`, expected u8"},
            {"negative channel", kT, head_t + "{ flatten-custom = { r = -1, g = 0, b = 0 } }",
             "invalid value: integer `-1`, expected u8"},
            {"channel with a fraction", kT, head_t + "{ flatten-custom = { r = 1.5, g = 0, b = 0 } }",
             "invalid type: floating point `1.5`, expected u8"},
            {"extra key", kT, head_t + "{ flatten-custom = { r = 1, g = 2, b = 3, a = 4 } }",
             "unexpected keys in table: a, available keys: r, g, b"},
            {"two extra keys", kT, head_t + "{ flatten-custom = { z = 1, r = 1, a = 2 } }",
             "unexpected keys in table: z, a, available keys: r, g, b"},
            {"short array", kT, head_t + "{ flatten-custom = [1, 2] }",
             "invalid length 2, expected struct variant TransparencyMode::FlattenCustom with 3 elements"},
            {"content as a string", kT, head_t + "{ flatten-custom = \"red\" }",
             "invalid type: string \"red\", expected struct variant TransparencyMode::FlattenCustom"},
            {"content as a date-time", kT, head_t + "{ flatten-custom = 1979-05-27T07:32:00Z }", "missing field `r`"},
            {"empty inline table", kT, head_t + "{}", "wanted exactly 1 element, found 0 elements"},
            {"two variants", kT, head_t + "{ preserve = {}, auto = {} }", "wanted exactly 1 element, more than 1 element"},
            {"empty table header", kT, "target_format = \"a\"\nquality = 1\n[transparency_mode]\n",
             "expected table with exactly 1 entry, found empty table"},
            {"unit variant with a number", kT, head_t + "{ preserve = 1 }", "expected table, found integer"},
            {"unit variant with keys", kT, head_t + "{ preserve = { x = 1 } }", "expected empty table"},
            {"unit variant with elements", kT, head_t + "{ preserve = [1] }", "expected empty array"},
            {"a number", kT, head_t + "5", "wanted string or table"},
            {"two members", kJ, head_j + R"({"preserve": null, "auto": null}})", "expected value"},
        },
        read_batch);
}

// The validation reader fills a different record that is also named BatchConfig but has seven keys
// and no target sizes. A batch file whose target_width is the text "wide" therefore still reads
// here, because that key is skipped like any undeclared one. Types are enforced for the declared
// keys: a quality of 150 fits a u8 and is accepted, 300 does not and is refused.
TEST(ValidateSettingsReader, SevenKeys) {
    using VB = validate::BatchConfig;
    // The same dispatch as read_batch, but to the validation parsers, whose result type differs.
    auto read = [](Fmt f, const std::string& text) -> Result<VB> {
        switch (f) {
            case Fmt::Yaml: return validate::parse_validate_batch_config_yaml(text);
            case Fmt::Json: return validate::parse_validate_batch_config_json(text);
            case Fmt::Toml: return validate::parse_validate_batch_config_toml(text);
        }
        return Error("?");
    };
    VB minimal;
    minimal.target_format = "webp";
    minimal.quality = 150;
    // Differs from `minimal` in the width alone: a width of zero is set, where `minimal` leaves it
    // unset.
    VB sized = minimal;
    sized.max_width = 0;
    // The array form has seven places: format, quality, maximum width and height, the two flags
    // and the transparency mode. A nine-element batch array thus puts a target size in the fifth
    // place, where a boolean belongs, and fails on the integer 1920 or on the null found there.
    // Six elements are too few, and the message names the expected seven; with eight, the text
    // after the seventh gives "trailing characters". The accepted array writes false and true for
    // the flags, which equal the defaults kept in `sized`.
    test::run_rows<VB>(
        {
            {"required keys only", kY, "target_format: webp\nquality: 150", minimal},
            {"a batch file with bad skipped keys", kJ,
             R"({"target_format": "webp", "quality": 150, "target_width": "wide", "watermark": 3})", minimal},
            {"a batch file with bad skipped keys", kT,
             "target_format = \"webp\"\nquality = 150\ntarget_width = \"wide\"\nmax_width = 0", sized},
            {"seven-element array", kJ, R"(["webp", 150, 0, null, false, true, null])", sized},
            {"quality 300", kY, "target_format: a\nquality: 300", "invalid value: integer `300`, expected u8"},
            {"the batch array form", kJ, R"(["webp", 85, 1920, 1080, 1920, null, true, true, null])",
             "invalid type: integer `1920`, expected a boolean"},
            {"the batch array form with a null width", kJ, R"(["webp", 85, 1920, 1080, null, null, true, true, null])",
             "invalid type: null, expected a boolean"},
            {"six elements", kJ, R"(["webp", 85, null, null, true, true])",
             "invalid length 6, expected struct BatchConfig with 7 elements"},
            {"eight elements", kJ, R"(["webp", 85, null, null, true, true, null, 1])", "trailing characters"},
            {"a sequence", kY, "- webp\n", "invalid type: sequence, expected struct BatchConfig"},
            {"bare flatten-custom", kY, "target_format: a\nquality: 1\ntransparency_mode: flatten-custom",
             "invalid type: unit variant, expected struct variant"},
            {"Quality is not quality", kY, "target_format: a\nQuality: 1", "missing field `quality`"},
        },
        read);
}

}  // namespace
}  // namespace tarnwick::cli::config
