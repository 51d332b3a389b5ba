// The jobs file: jobs, filters, settings and their AI, thumbnail and watermark sections, read
// from YAML, JSON and TOML; and the same file as the `validate` subcommand reads it.

#include <gtest/gtest.h>

#include <functional>

#include "config/jobs_config.hpp"
#include "config/validate_config.hpp"
#include "config_test_util.hpp"

namespace tarnwick::cli::config {
namespace {

using test::Fmt;
// Feeds small job files in three formats through the parsers and compares the outcome with an
// expected record or an expected error text. The text helpers build one standard job per format
// and job() builds the matching record, so a row states only its difference from that job. Each
// table goes to test::run_rows together with a reader that picks the parser for the row's format.
// The last test repeats the scheme with the validate parsers, whose records are separate types
// with fewer settings. These short names keep the format column of the rows narrow.
constexpr Fmt kY = Fmt::Yaml, kJ = Fmt::Json, kT = Fmt::Toml;

// The reader handed to run_rows: it turns a row's format into a call of the matching parser and
// returns that parser's result untouched, so the rows see the parser's own error texts, without
// the outer text a file loader wraps around them.
Result<JobsConfig> read_jobs(Fmt f, const std::string& text) {
    switch (f) {
        case Fmt::Yaml: return parse_jobs_config_yaml(text);
        case Fmt::Json: return parse_jobs_config_json(text);
        case Fmt::Toml: return parse_jobs_config_toml(text);
    }
    // Reached only by a Fmt value outside the three cases; the function still has to return
    // something on that path.
    return Error("?");
}

// One job "a" converting to webp at 80 from in/ to out/, taking jpg files.
JobDefinition job(const std::function<void(JobDefinition&)>& tweak = {}) {
    // Fields not set below keep the values JobDefinition gives them. Comparing a parsed job with
    // this record therefore also checks what the parser fills in for absent keys such as the size
    // limits and the flags.
    JobDefinition j;
    j.id = "a";
    j.name = "A";
    j.input_directory = "in";
    j.output_directory = "out";
    j.settings.target_format = "webp";
    j.settings.quality = 80;
    j.filters.extensions = {"jpg"};
    // Runs last, so a tweak can override any value set above. The guard is needed because the
    // default argument is an empty function, and calling one throws.
    if (tweak) tweak(j);
    return j;
}

// Takes the list by value and moves it into the record; an empty list gives the record expected
// from a file whose jobs list is empty.
JobsConfig jobs(std::vector<JobDefinition> list) { return JobsConfig{std::move(list)}; }

// The same job with `extra` lines added to its settings section (and `filters` replaced
// when given), in each format.
std::string yaml_job(const std::string& settings_extra = "", const std::string& filters = "{extensions: [jpg]}") {
    // The pieces are pasted in as they are, so the caller supplies the layout. Lines in
    // settings_extra need six spaces to sit beside quality and must end in a newline. filters
    // follows on the same line, either in flow style or beginning with a newline to open an
    // indented block. The text ends inside the jobs list, so a row can append another item that
    // starts with two spaces and a dash.
    return "jobs:\n  - id: a\n    name: A\n    input_directory: in\n    output_directory: out\n"
           "    settings:\n      target_format: webp\n      quality: 80\n" +
           settings_extra + "    filters: " + filters + "\n";
}
std::string json_job(const std::string& settings_extra = "", const std::string& filters = R"({"extensions": ["jpg"]})") {
    // settings_extra lands right after the number 80, so it has to begin with a comma: passing ,
    // "thumbnail": [] gives a settings object with three members. filters stands in value position
    // and may be any JSON value, an array included.
    return R"({"jobs": [{"id": "a", "name": "A", "input_directory": "in", "output_directory": "out",
               "settings": {"target_format": "webp", "quality": 80)" +
           settings_extra + "}, \"filters\": " + filters + "}]}";
}
std::string toml_job(const std::string& settings_extra = "", const std::string& filters = "{ extensions = [\"jpg\"] }") {
    // filters comes before the [jobs.settings] header because in TOML a key after a header belongs
    // to that table. settings_extra comes last for the same reason: plain keys there join the
    // settings, and a header such as [jobs.settings.ai_operations.upscale] opens a table below
    // them. A further [[jobs]] appended to the result starts a second job.
    return "[[jobs]]\nid = \"a\"\nname = \"A\"\ninput_directory = \"in\"\noutput_directory = \"out\"\nfilters = " +
           filters + "\n[jobs.settings]\ntarget_format = \"webp\"\nquality = 80\n" + settings_extra;
}

// Accepted files only: each row's last column is the complete record the text must produce, so a
// stray value in a field the row is not about also makes it fail.
TEST(JobsFileReader, JobsAndDefinitions) {
    const JobsConfig one = jobs({job()});
    // Unknown keys are skipped at the root, in a job, in settings and in filters. A record may
    // also be a JSON or TOML array read by position, here id, name, description, input_directory,
    // output_directory, settings, filters. TOML ignores surplus elements, so the 99 in eighth
    // place is dropped. An empty YAML value after jobs counts as an empty list. Nothing compares
    // ids between jobs, so two jobs called a are both kept, in file order.
    test::run_rows<JobsConfig>(
        {
            {"one job", kY, yaml_job(), one},
            {"one job", kJ, json_job(), one},
            {"one job", kT, toml_job(), one},
            {"empty list", kY, "jobs: []", jobs({})},
            {"empty list", kJ, R"({"jobs": []})", jobs({})},
            {"empty list", kT, "jobs = []", jobs({})},
            {"jobs written as nothing", kY, "jobs:", jobs({})},
            {"root array form", kJ, "[[]]", jobs({})},
            {"extra keys everywhere", kY,
             "version: 2\ntarget_format: png\njobs:\n  - id: a\n    name: A\n    owner: {x: [1]}\n"
             "    input_directory: in\n    output_directory: out\n"
             "    settings: {target_format: webp, quality: 80, overwrite_existing: true, watermark_enabled: x}\n"
             "    filters: {extensions: [jpg], depth: 3}\n",
             one},
            {"description null or absent", kY, yaml_job() + "  - id: b\n    name: B\n    description: ~\n"
             "    input_directory: in\n    output_directory: out\n    settings: {target_format: webp, quality: 80}\n"
             "    filters: {extensions: [jpg]}\n",
             jobs({job(), job([](JobDefinition& j) { j.id = "b"; j.name = "B"; })})},
            {"empty description is present", kJ,
             R"({"jobs": [{"id": "a", "name": "A", "description": "", "input_directory": "in", "output_directory": "out",
                 "settings": {"target_format": "webp", "quality": 80}, "filters": {"extensions": ["jpg"]}}]})",
             jobs({job([](JobDefinition& j) { j.description = ""; })})},
            {"id as a plain number, name as nothing", kY,
             "jobs:\n  - id: 42\n    name:\n    input_directory: in\n    output_directory: out\n"
             "    settings: {target_format: webp, quality: 80}\n    filters: {extensions: [jpg]}\n",
             jobs({job([](JobDefinition& j) {
                 // YAML hands an unquoted 42 to a text field as its characters. The JSON and TOML
                 // rows among the failures show that those formats refuse a number here.
                 j.id = "42";
                 // A key with nothing after it gives an empty text, not a missing field.
                 j.name = "";
             })})},
            {"job as an array with a null description", kJ,
             R"({"jobs": [["a", "A", null, "in", "out", {"target_format": "webp", "quality": 80}, [["jpg"], false, null, null]]]})",
             one},
            {"job array of eight reads seven", kT,
             "jobs = [[\"a\", \"A\", \"d\", \"in\", \"out\", { target_format = \"webp\", quality = 80 }, "
             "{ extensions = [\"jpg\"] }, 99]]",
             jobs({job([](JobDefinition& j) { j.description = "d"; })})},
            {"two jobs with one id", kT,
             toml_job() + "[[jobs]]\nid = \"a\"\nname = \"B\"\ninput_directory = \"in\"\noutput_directory = \"out\"\n"
                          "[jobs.settings]\ntarget_format = \"webp\"\nquality = 80\n[jobs.filters]\nextensions = [\"jpg\"]\n",
             jobs({job(), job([](JobDefinition& j) { j.name = "B"; })})},
            {"a job through an alias", kY,
             "base: &s {target_format: webp, quality: 80}\njobs:\n  - id: a\n    name: A\n    input_directory: in\n"
             "    output_directory: out\n    settings: *s\n    filters: {extensions: [jpg]}\n",
             one},
        },
        read_jobs);
}

// Refused files: the last column is now the error text, given without the line and column that
// JSON messages carry. Where several things are wrong in one file, the row also fixes which of
// them is reported.
TEST(JobsFileReader, JobFailures) {
    // Its first eight characters are the jobs line with its newline plus two spaces. The row that
    // cuts it there appends an item with two spaces of its own, so the dash ends up at four spaces
    // and the job has neither id nor name.
    const std::string no_id = "jobs:\n  - name: A\n";
    // Missing fields are reported in declaration order, so a job without id and name names id, and
    // one without settings and filters names settings. JSON and TOML report a repeated key
    // differently: JSON finds a duplicate field while filling the record, TOML a duplicate key in
    // the document itself. A TOML date-time in place of a record behaves like a table with no
    // known keys, hence missing field id and not a type error. YAML takes no sequence for a
    // record. One bad job fails the whole file, even after good ones.
    test::run_rows<JobsConfig>(
        {
            {"empty text", kY, "", "missing field `jobs`"},
            {"empty text", kT, "", "missing field `jobs`"},
            {"empty text", kJ, "", "EOF while parsing a value"},
            {"Jobs with a capital", kY, "Jobs: []", "missing field `jobs`"},
            {"a batch file", kJ, R"({"target_format": "webp", "quality": 80})", "missing field `jobs`"},
            {"jobs twice", kY, "jobs: []\njobs: []", "duplicate field `jobs`"},
            {"jobs twice", kJ, R"({"jobs": [], "jobs": []})", "duplicate field `jobs`"},
            {"jobs twice", kT, "jobs = []\njobs = []", "duplicate key `jobs` in document root"},
            {"jobs as a mapping", kY, "jobs: {id: a}", "invalid type: map, expected a sequence"},
            {"jobs as an object", kJ, R"({"jobs": {"id": "a"}})", "invalid type: map, expected a sequence"},
            {"jobs as a table", kT, "[jobs]\nid = \"a\"", "invalid type: map, expected a sequence"},
            {"jobs as null", kY, "jobs: ~", "invalid type: unit value, expected a sequence"},
            {"jobs as null", kJ, R"({"jobs": null})", "invalid type: null, expected a sequence"},
            {"root array empty", kJ, "[]", "invalid length 0, expected struct JobsConfig with 1 element"},
            {"root array of two", kJ, "[[], 1]", "trailing characters"},
            {"root sequence", kY, "- jobs\n", "invalid type: sequence, expected struct JobsConfig"},
            {"no id, no name", kY, no_id.substr(0, 8) + "  - input_directory: x\n", "missing field `id`"},
            {"no id", kJ, R"({"jobs": [{"name": "A"}]})", "missing field `id`"},
            {"capitalised keys", kT, "[[jobs]]\nId = \"a\"\nName = \"A\"", "missing field `id`"},
            {"only filters missing", kY,
             "jobs:\n  - id: a\n    name: A\n    input_directory: in\n    output_directory: out\n"
             "    settings: {target_format: webp, quality: 80}\n",
             "missing field `filters`"},
            {"settings and filters missing", kJ,
             R"({"jobs": [{"id": "a", "name": "A", "input_directory": "in", "output_directory": "out"}]})",
             "missing field `settings`"},
            {"lone dash", kY, "jobs:\n  -\n", "missing field `id`"},
            {"job as a sequence", kY, "jobs:\n  - [a, A]\n", "invalid type: sequence, expected struct JobDefinition"},
            {"job as null", kJ, R"({"jobs": [null]})", "invalid type: null, expected struct JobDefinition"},
            {"job as a date-time", kT, "jobs = [1979-05-27T07:32:00Z]", "missing field `id`"},
            {"job as a string", kT, "jobs = [\"a\"]", "invalid type: string \"a\", expected struct JobDefinition"},
            {"id as a number", kJ, R"({"jobs": [{"id": 42}]})", "invalid type: integer `42`, expected a string"},
            {"id as a number", kT, "[[jobs]]\nid = 42", "invalid type: integer `42`, expected a string"},
            {"id twice", kY, "jobs:\n  - id: a\n    id: b\n", "duplicate field `id`"},
            {"job array of six", kJ, R"({"jobs": [["a", "A", null, "in", "out", {"target_format": "a", "quality": 1}]]})",
             "invalid length 6, expected struct JobDefinition with 7 elements"},
            {"job array of eight", kJ,
             R"({"jobs": [["a", "A", null, "in", "out", {"target_format": "webp", "quality": 80}, [["jpg"], false, null, null], 1]]})",
             "trailing characters"},
            {"a bad job after good ones", kY, yaml_job() + "  - id: b\n", "missing field `name`"},
        },
        read_jobs);
}

// Two tables share these helpers' standard job: values that must be read as written, then values
// that must be refused. The first also marks what the parser leaves unchecked, since limits that
// contradict each other still load.
TEST(JobsFileReader, SettingsAndFilters) {
    const JobsConfig one = jobs({job()});
    // Wraps a change to the settings alone into a complete one-job record. Holding t by reference
    // is enough because job() calls the tweak before it returns.
    auto settings = [](const std::function<void(JobSettingsConfig&)>& t) {
        return jobs({job([&](JobDefinition& j) { t(j.settings); })});
    };
    // The same wrapper for a change to the filters.
    auto filters = [](const std::function<void(JobFiltersConfig&)>& t) {
        return jobs({job([&](JobDefinition& j) { t(j.filters); })});
    };
    // A settings array may stop after nine of its twelve elements, and the remaining sections then
    // stay absent. Filters are read by position as extensions, include_subdirectories, minimum,
    // maximum. Extensions are kept as written: no lower-casing, no removal of a leading dot and no
    // merging of repeats. An empty extensions key in YAML gives an empty list, and a null or empty
    // size limit equals an absent one. The largest limit accepted here is 18446744073709551615,
    // the top of an unsigned 64-bit number.
    test::run_rows<JobsConfig>(
        {
            {"settings array of nine", kJ,
             R"({"jobs": [{"id": "a", "name": "A", "input_directory": "in", "output_directory": "out",
                 "settings": ["webp", 80, 0, null, null, null, true, false, null], "filters": {"extensions": ["jpg"]}}]})",
             settings([](JobSettingsConfig& s) {
                 // Zero is kept as a width of its own and is not turned into an absent one.
                 s.max_width = 0;
                 s.preserve_exif = true;
                 s.auto_rotate = false;
             })},
            {"filters as a TOML array of four", kT, toml_job("", "[[\"jpg\"], true, 10, 500]"), filters([](JobFiltersConfig& f) {
                 // A TOML array can stand for the filters table: true, 10 and 500 fall into the
                 // second, third and fourth fields.
                 f.include_subdirectories = true;
                 f.min_file_size_kb = 10;
                 f.max_file_size_kb = 500;
             })},
            {"filters array of five in TOML", kT, toml_job("", "[[\"jpg\"], false, 1, 2, \"x\"]"),
             filters([](JobFiltersConfig& f) {
                 // The fifth element is dropped whatever its type. The array's false needs no line
                 // here, because it equals the field's default.
                 f.min_file_size_kb = 1;
                 f.max_file_size_kb = 2;
             })},
            {"extensions kept as written", kT, toml_job("", "{ extensions = [\"JPG\", \"png\", \".jpg\", \"png\"] }"),
             filters([](JobFiltersConfig& f) { f.extensions = {"JPG", "png", ".jpg", "png"}; })},
            {"extensions from any scalar", kY, yaml_job("", "{extensions: [123, 'x']}"),
             filters([](JobFiltersConfig& f) { f.extensions = {"123", "x"}; })},
            {"extensions written as nothing", kY, yaml_job("", "\n      extensions:"),
             filters([](JobFiltersConfig& f) { f.extensions = {}; })},
            {"null size limits", kY, yaml_job("", "\n      extensions: [jpg]\n      min_file_size_kb: ~\n      max_file_size_kb:"),
             one},
            {"null size limits", kJ, json_job("", R"({"extensions": ["jpg"], "min_file_size_kb": null})"), one},
            {"u64 limits", kJ, json_job("", R"({"extensions": ["jpg"], "max_file_size_kb": 18446744073709551615})"),
             filters([](JobFiltersConfig& f) { f.max_file_size_kb = 18446744073709551615u; })},
            {"minimum above maximum", kY, yaml_job("", "{extensions: [jpg], min_file_size_kb: 100, max_file_size_kb: 10}"),
             filters([](JobFiltersConfig& f) {
                 // The reader does not compare the two limits, so a range that no file size can
                 // satisfy loads like any other.
                 f.min_file_size_kb = 100;
                 f.max_file_size_kb = 10;
             })},
        },
        read_jobs);
    // The length in an array error is the position of the first element that cannot be left out,
    // not the number given. Four settings elements report 8, because positions 4 to 7 have
    // fallbacks and position 8 has none; likewise one filter element reports 2. Nested records are
    // read as they are met, so a fault inside settings comes out before the job's own missing id
    // or name. A negative size is an invalid type in YAML but an invalid value in JSON and TOML.
    test::run_rows<JobsConfig>(
        {
            {"settings written as nothing", kY,
             "jobs:\n  - id: a\n    name: A\n    input_directory: in\n    output_directory: out\n    settings:\n",
             "missing field `target_format`"},
            {"settings as a date-time", kT,
             "[[jobs]]\nid = \"a\"\nname = \"A\"\ninput_directory = \"in\"\noutput_directory = \"out\"\n"
             "settings = 1979-05-27T07:32:00Z\n",
             "missing field `target_format`"},
            {"settings as a sequence", kY, yaml_job().replace(yaml_job().find("settings:\n"), 9, "settings: [webp, 80]\n  x:"),
             "invalid type: sequence, expected struct JobSettingsConfig"},
            {"settings as a string", kT,
             "[[jobs]]\nid = \"a\"\nname = \"A\"\ninput_directory = \"in\"\noutput_directory = \"out\"\nsettings = \"webp\"\n",
             "invalid type: string \"webp\", expected struct JobSettingsConfig"},
            {"settings lacks both required keys", kJ,
             R"({"jobs": [{"id": "a", "settings": {"preserve_exif": true}}]})", "missing field `target_format`"},
            {"settings array of four", kJ, R"({"jobs": [{"settings": ["webp", 80, null, null]}]})",
             "invalid length 8, expected struct JobSettingsConfig with 12 elements"},
            {"settings array of thirteen", kJ,
             R"({"jobs": [{"settings": ["webp", 80, null, null, null, null, true, true, null, null, null, null, 1]}]})",
             "trailing characters"},
            {"auto_rotate null", kJ, json_job(R"(, "auto_rotate": null)"), "invalid type: null, expected a boolean"},
            {"quality 256", kT, "[[jobs]]\nsettings = { target_format = \"webp\", quality = 256 }",
             "invalid value: integer `256`, expected u8"},
            {"filters written as nothing", kY, yaml_job("", ""), "missing field `extensions`"},
            {"filters as a sequence", kY, yaml_job("", "[jpg]"), "invalid type: sequence, expected struct JobFiltersConfig"},
            {"filters as a date-time", kT, toml_job("", "1979-05-27T07:32:00Z"), "missing field `extensions`"},
            {"filters as a plain list", kT, toml_job("", "[\"jpg\", \"png\"]"),
             "invalid type: string \"jpg\", expected a sequence"},
            {"filters as a plain list", kJ, json_job("", R"(["jpg", "png"])"),
             "invalid type: string \"jpg\", expected a sequence"},
            {"filters with only the flag", kJ, json_job("", R"({"include_subdirectories": true})"),
             "missing field `extensions`"},
            {"Extensions with a capital", kY, yaml_job("", "{Extensions: [jpg]}"), "missing field `extensions`"},
            {"extensions as one text", kY, yaml_job("", "{extensions: jpg}"), "invalid type: string \"jpg\", expected a sequence"},
            {"extensions as one text", kJ, json_job("", R"({"extensions": "jpg"})"),
             "invalid type: string \"jpg\", expected a sequence"},
            {"extensions as one text", kT, toml_job("", "{ extensions = \"jpg\" }"),
             "invalid type: string \"jpg\", expected a sequence"},
            {"filters array empty", kT, toml_job("", "[]"), "invalid length 0, expected struct JobFiltersConfig with 4 elements"},
            {"filters array of one", kT, toml_job("", "[[\"jpg\"]]"),
             "invalid length 2, expected struct JobFiltersConfig with 4 elements"},
            {"filters array of three", kJ, json_job("", R"([["jpg"], true, 1])"),
             "invalid length 3, expected struct JobFiltersConfig with 4 elements"},
            {"filters array of five in JSON", kJ, json_job("", R"([["jpg"], true, 1, 2, 3])"), "trailing characters"},
            {"negative minimum", kY, yaml_job("", "{extensions: [jpg], min_file_size_kb: -1}"),
             "invalid type: integer `-1`, expected u64"},
            {"negative minimum", kJ, json_job("", R"({"extensions": ["jpg"], "min_file_size_kb": -1})"),
             "invalid value: integer `-1`, expected u64"},
            {"negative minimum", kT, toml_job("", "{ extensions = [\"jpg\"], min_file_size_kb = -1 }"),
             "invalid value: integer `-1`, expected u64"},
            {"include_subdirectories null", kJ, json_job("", R"({"extensions": [], "include_subdirectories": null})"),
             "invalid type: null, expected a boolean"},
            {"extensions twice", kJ, json_job("", R"({"extensions": [], "extensions": []})"), "duplicate field `extensions`"},
        },
        read_jobs);
}

// Covers the optional sections inside settings. The recurring question is whether a section ends
// up absent, present with defaults, or refused, and the answer depends on how emptiness is written
// and on whether the section has a field without a default.
TEST(JobsFileReader, Sections) {
    // Every change in this test lies inside settings, so the one wrapper serves both tables.
    auto settings = [](const std::function<void(JobSettingsConfig&)>& t) {
        return jobs({job([&](JobDefinition& j) { t(j.settings); })});
    };
    // The record expected when a thumbnail section is present but sets nothing. Rows copy it and
    // change only the fields they write.
    ThumbnailConfig thumb_defaults;
    // These two texts are what the reader fills in for absent keys. They are set by hand so that
    // the comparison does not depend on what a freshly built ThumbnailConfig holds.
    thumb_defaults.crop_mode = "scale";
    thumb_defaults.output_suffix = "_thumbnails";
    // The record expected from a watermark that gives only its path. The path is the one key
    // without a default; position falls back to bottom-right, and opacity and scale keep the
    // values of the type.
    WatermarkConfig mark;
    mark.image_path = "w.png";
    mark.position = "bottom-right";
    // Null or an empty YAML value leaves a section absent, while {} makes it present with its
    // defaults, which for blur means a strength of 20. AIOperationsConfig lists upscale, blur and
    // the remove-background flag in that order. A date-time gives a present section with defaults
    // wherever no key is required, as for the AI and thumbnail sections. Values are not judged: an
    // upscale of 3 loads just like 2 or 4.
    test::run_rows<JobsConfig>(
        {
            {"AI section without keys", kY, yaml_job("      ai_operations: {}\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{}; })},
            {"AI section null", kJ, json_job(R"(, "ai_operations": null)"), settings([](JobSettingsConfig&) {})},
            {"AI section written as nothing", kY, yaml_job("      ai_operations:\n"), settings([](JobSettingsConfig&) {})},
            {"upscale by two", kT, toml_job("[jobs.settings.ai_operations.upscale]\nscale = 2\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{AIUpscaleConfig{2}, {}, false}; })},
            {"upscale as an array", kJ, json_job(R"(, "ai_operations": {"upscale": [4]})"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{AIUpscaleConfig{4}, {}, false}; })},
            {"upscale by three is read", kY, yaml_job("      ai_operations: {upscale: {scale: 3}}\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{AIUpscaleConfig{3}, {}, false}; })},
            {"blur without keys", kT, toml_job("ai_operations = { blur_background = {} }\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{{}, AIBlurConfig{20.0f}, false}; })},
            {"blur as an empty array", kJ, json_job(R"(, "ai_operations": {"blur_background": []})"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{{}, AIBlurConfig{20.0f}, false}; })},
            {"blur strength 35", kY, yaml_job("      ai_operations: {blur_background: {strength: 35}}\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{{}, AIBlurConfig{35.0f}, false}; })},
            {"blur written as nothing", kY, yaml_job("      ai_operations:\n        blur_background:\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{}; })},
            {"AI array holding an upscale, with surplus", kT,
             toml_job("ai_operations = [{ scale = 2 }, { strength = 1.5 }, true, 7]\n"),
             settings([](JobSettingsConfig& s) {
                 // The array fills upscale, blur and the flag in turn; the 7 has no field left and
                 // TOML drops it. The JSON row with a fourth element is refused for trailing
                 // characters.
                 s.ai_operations = AIOperationsConfig{AIUpscaleConfig{2}, AIBlurConfig{1.5f}, true};
             })},
            {"AI section as a date-time", kT, toml_job("ai_operations = 1979-05-27\n"),
             settings([](JobSettingsConfig& s) { s.ai_operations = AIOperationsConfig{}; })},
            {"empty thumbnail section", kY, yaml_job("      thumbnail: {}\n"),
             settings([&](JobSettingsConfig& s) { s.thumbnail = thumb_defaults; })},
            {"thumbnail as a date-time", kT, toml_job("thumbnail = 1979-05-27T07:32:00Z\n"),
             settings([&](JobSettingsConfig& s) { s.thumbnail = thumb_defaults; })},
            {"thumbnail array form", kJ, json_job(R"(, "thumbnail": [true, 200, 150])"),
             settings([&](JobSettingsConfig& s) {
                 // The section has to be assigned before the lines below reach into it, since it
                 // starts out absent in the standard job.
                 s.thumbnail = thumb_defaults;
                 // The three elements are enabled, width and height. The fields after them may be
                 // left off and keep the defaults copied above.
                 s.thumbnail->enabled = true;
                 s.thumbnail->width = 200;
                 s.thumbnail->height = 150;
             })},
            {"crop mode ~ is a text", kY, yaml_job("      thumbnail: {crop_mode: ~, Enabled: true}\n"),
             settings([&](JobSettingsConfig& s) {
                 s.thumbnail = thumb_defaults;
                 // A tilde means null for the optional description, but crop_mode expects text and
                 // so receives the character itself. JSON null for the same key is an error. The
                 // capitalised Enabled is an unknown key and is skipped, so enabled stays at its
                 // default.
                 s.thumbnail->crop_mode = "~";
             })},
            {"smart section as an empty array", kT, toml_job("thumbnail = { smart = [] }\n"),
             settings([&](JobSettingsConfig& s) {
                 s.thumbnail = thumb_defaults;
                 // An empty array is enough here because every field of the smart section has a
                 // default. An empty upscale array fails instead, since scale has none.
                 s.thumbnail->smart = SmartThumbnailConfig{};
             })},
            {"smart section", kY,
             yaml_job("      thumbnail:\n        enabled: true\n        smart: {enabled: true, target_classes: [Person, person], "
                      "min_confidence: 1}\n"),
             settings([&](JobSettingsConfig& s) {
                 s.thumbnail = thumb_defaults;
                 s.thumbnail->enabled = true;
                 // Class names keep their case and are not merged, so Person and person both stay.
                 // The whole number 1 is accepted for the fractional min_confidence, and the last
                 // two flags keep their default of false.
                 s.thumbnail->smart = SmartThumbnailConfig{true, {"Person", "person"}, 1.0f, false, false};
             })},
            {"watermark with only a path", kT, toml_job("watermark = { image_path = \"w.png\", scale_percent = 50 }\n"),
             settings([&](JobSettingsConfig& s) { s.watermark = mark; })},
            {"watermark array of a path", kJ, json_job(R"(, "watermark": ["w.png"])"),
             settings([&](JobSettingsConfig& s) { s.watermark = mark; })},
            {"watermark opacity 150 is read", kY, yaml_job("      watermark: {image_path: w.png, opacity: 150, scale: 0}\n"),
             settings([&](JobSettingsConfig& s) {
                 s.watermark = mark;
                 // An opacity is bounded only by its 8-bit type: 150 fits and loads, 300 is
                 // refused in the table below. No range belonging to its meaning is applied.
                 s.watermark->opacity = 150;
                 // Likewise a scale of zero is taken over as written.
                 s.watermark->scale = 0;
             })},
            {"watermark written as nothing", kY, yaml_job("      watermark:\n"), settings([](JobSettingsConfig&) {})},
        },
        read_jobs);
    // A required key turns an empty section into an error: {} fails for watermark and upscale,
    // although it is fine for blur. A thumbnail array of two elements reports length 2 because
    // height is missing, and an empty one reports 1 because enabled has a fallback and width has
    // none. Null is allowed for a whole optional section, but not for a plain value inside it such
    // as strength. Numbers must fit their type, so 4294967296, one more than 32 bits can hold, is
    // refused. Variant names are case-sensitive: Auto is not auto.
    test::run_rows<JobsConfig>(
        {
            {"upscale without scale", kY, yaml_job("      ai_operations: {upscale: {}}\n"), "missing field `scale`"},
            {"Scale with a capital", kJ, json_job(R"(, "ai_operations": {"upscale": {"Scale": 2}})"), "missing field `scale`"},
            {"upscale as a date-time", kT, toml_job("ai_operations = { upscale = 1979-05-27 }\n"), "missing field `scale`"},
            {"upscale as an empty array", kT, toml_job("ai_operations = { upscale = [] }\n"),
             "invalid length 0, expected struct AIUpscaleConfig with 1 element"},
            {"upscale as a number", kY, yaml_job("      ai_operations: {upscale: 2}\n"),
             "invalid type: integer `2`, expected struct AIUpscaleConfig"},
            {"upscale as a number", kJ, json_job(R"(, "ai_operations": {"upscale": 2})"),
             "invalid type: integer `2`, expected struct AIUpscaleConfig"},
            {"upscale as a number", kT, toml_job("ai_operations = { upscale = 2 }\n"),
             "invalid type: integer `2`, expected struct AIUpscaleConfig"},
            {"blur as true", kJ, json_job(R"(, "ai_operations": {"blur_background": true})"),
             "invalid type: boolean `true`, expected struct AIBlurConfig"},
            {"scale -2", kY, yaml_job("      ai_operations: {upscale: {scale: -2}}\n"), "invalid type: integer `-2`, expected u32"},
            {"scale -2", kJ, json_job(R"(, "ai_operations": {"upscale": {"scale": -2}})"),
             "invalid value: integer `-2`, expected u32"},
            {"scale 2.5", kT, toml_job("ai_operations = { upscale = { scale = 2.5 } }\n"),
             "invalid type: floating point `2.5`, expected u32"},
            {"null strength", kJ, json_job(R"(, "ai_operations": {"blur_background": {"strength": null}})"),
             "invalid type: null, expected f32"},
            {"AI section as a sequence", kY, yaml_job("      ai_operations: [1]\n"),
             "invalid type: sequence, expected struct AIOperationsConfig"},
            {"AI array of four in JSON", kJ, json_job(R"(, "ai_operations": [null, null, false, 1])"), "trailing characters"},
            {"remove_background twice", kY, yaml_job("      ai_operations: {remove_background: true, remove_background: false}\n"),
             "duplicate field `remove_background`"},
            {"empty watermark section", kY, yaml_job("      watermark: {}\n"), "missing field `image_path`"},
            {"watermark as a date-time", kT, toml_job("watermark = 1979-05-27T07:32:00Z\n"), "missing field `image_path`"},
            {"watermark as an empty array", kJ, json_job(R"(, "watermark": [])"),
             "invalid length 0, expected struct WatermarkConfig with 4 elements"},
            {"opacity 300", kT, toml_job("watermark = { image_path = \"w\", opacity = 300 }\n"),
             "invalid value: integer `300`, expected u8"},
            {"thumbnail array of two", kJ, json_job(R"(, "thumbnail": [true, 200])"),
             "invalid length 2, expected struct ThumbnailConfig with 6 elements"},
            {"thumbnail empty array", kJ, json_job(R"(, "thumbnail": [])"),
             "invalid length 1, expected struct ThumbnailConfig with 6 elements"},
            {"null crop mode", kJ, json_job(R"(, "thumbnail": {"crop_mode": null})"), "invalid type: null, expected a string"},
            {"thumbnail as a sequence", kY, yaml_job("      thumbnail: [1]\n"),
             "invalid type: sequence, expected struct ThumbnailConfig"},
            {"width beyond u32", kY, yaml_job("      thumbnail: {width: 4294967296}\n"),
             "invalid value: integer `4294967296`, expected u32"},
            {"width as text", kJ, json_job(R"(, "thumbnail": {"width": "wide"})"), "invalid type: string \"wide\", expected u32"},
            {"smart as a number", kY, yaml_job("      thumbnail: {smart: 1}\n"),
             "invalid type: integer `1`, expected struct SmartThumbnailConfig"},
            {"target classes as a text", kT, toml_job("thumbnail = { smart = { target_classes = \"cat\" } }\n"),
             "invalid type: string \"cat\", expected a sequence"},
            {"transparency inside job settings", kY, yaml_job("      transparency_mode: Auto\n"),
             "unknown variant `Auto`, expected one of `no-changes`, `preserve`, `flatten-white`, `flatten-black`, "
             "`flatten-custom`, `auto`"},
        },
        read_jobs);
}

// The validate parsers read the same job files into records of their own whose settings have seven
// fields instead of twelve. The tests show where that makes them more lenient than the readers
// above, and where the array form stops being interchangeable.
TEST(ValidateJobsReader, SevenKeySettings) {
    using VJ = validate::JobsConfig;
    // Plays the part read_jobs plays above. The return type is spelled out because the branches
    // return a Result and the last line an Error, which a deduced type could not reconcile.
    auto read = [](Fmt f, const std::string& text) -> Result<VJ> {
        switch (f) {
            case Fmt::Yaml: return validate::parse_validate_jobs_config_yaml(text);
            case Fmt::Json: return validate::parse_validate_jobs_config_json(text);
            case Fmt::Toml: return validate::parse_validate_jobs_config_toml(text);
        }
        return Error("?");
    };
    // The standard job once more, built by hand because job() produces the other JobDefinition
    // type. Its values must match those in the text helpers, which are shared by both kinds of
    // record.
    validate::JobDefinition vjob;
    vjob.id = "a";
    vjob.name = "A";
    vjob.input_directory = "in";
    vjob.output_directory = "out";
    vjob.settings.target_format = "webp";
    vjob.settings.quality = 80;
    vjob.filters.extensions = {"jpg"};
    // The inner braces make a list of one job and the outer ones the record around it.
    const VJ one{{vjob}};
    // Keys outside the seven are skipped without a look at their values, so an upscale without
    // scale or a textual thumbnail width passes here, while the full reader refuses both. Array
    // positions differ too: in an array written for the twelve-field settings the fifth element is
    // 1920, but the fifth of seven fields is preserve_exif, hence the complaint about a boolean.
    // Four elements report length 6, because the two flags have fallbacks and the transparency
    // mode after them has none.
    test::run_rows<VJ>(
        {
            {"a job file with bad skipped sections", kY,
             yaml_job("      target_width: wide\n      ai_operations: {upscale: {}}\n      thumbnail: {width: text}\n"
                      "      watermark: {}\n"),
             one},
            {"a job file with bad skipped sections", kT,
             toml_job("target_width = \"wide\"\nthumbnail = { width = \"text\" }\nwatermark = {}\n"), one},
            {"batch keys beside jobs", kJ, R"({"target_format": "webp", "quality": 80, "jobs": []})", VJ{}},
            {"settings array of eight in TOML", kT,
             "jobs = [[\"a\", \"A\", \"d\", \"in\", \"out\", [\"webp\", 80, 1, 2, true, false, \"auto\", 9], "
             "{ extensions = [\"jpg\"] }]]",
             [&] {
                 // Built in a lambda that is called on the spot, so the row can start from a copy
                 // of the standard job and leave vjob unchanged for the others.
                 validate::JobDefinition j = vjob;
                 j.description = "d";
                 // From here the lines follow elements three to seven of the settings array: 1, 2,
                 // true, false and auto. The 9 in eighth place is surplus and TOML ignores it.
                 j.settings.max_width = 1;
                 j.settings.max_height = 2;
                 j.settings.preserve_exif = true;
                 j.settings.auto_rotate = false;
                 // The text auto in the array must arrive as this mode, not as an absent setting.
                 j.settings.transparency_mode = TransparencyMode::auto_mode();
                 return VJ{{j}};
             }()},
            {"a batch file", kY, "target_format: webp\nquality: 80", "missing field `jobs`"},
            {"settings without quality, job without name", kJ,
             R"({"jobs": [{"id": "a", "settings": {"target_format": "webp"}}]})", "missing field `quality`"},
            {"settings array written for the job subcommand", kJ,
             R"({"jobs": [["a", "A", null, "in", "out", ["webp", 80, 1920, null, 1920, null, true, true, null], {"extensions": []}]]})",
             "invalid type: integer `1920`, expected a boolean"},
            {"settings lacking target_format", kY,
             "jobs:\n  - id: a\n    name: A\n    input_directory: in\n    output_directory: out\n"
             "    settings: {quality: 80}\n    filters: {extensions: [jpg]}\n",
             "missing field `target_format`"},
            {"settings as a date-time", kT,
             "[[jobs]]\nid = \"a\"\nname = \"A\"\ninput_directory = \"in\"\noutput_directory = \"out\"\n"
             "settings = 1979-05-27\n",
             "missing field `target_format`"},
            {"seven-element settings array too short", kJ, R"({"jobs": [{"settings": ["webp", 80, null, null]}]})",
             "invalid length 6, expected struct JobSettingsConfig with 7 elements"},
        },
        read);
}

}  // namespace
}  // namespace tarnwick::cli::config
