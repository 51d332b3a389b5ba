/*
 * Checks the batch job record in its JSON forms and the store that keeps one file per job. The
 * first half turns records into text and back, comparing exact output, accepted variants and error
 * messages for both the file form and the compact channel form. The second half uses a fixture
 * with a temporary folder and a captured event log, so a test can compare results, files on disk
 * and logged lines together. Both halves build their jobs from one record with fixed id and times,
 * which keeps expected text constant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/logging/log.hpp"
#include "file_test_util.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarnwick;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using twk_test::slurp;

// Writes the bytes unchanged. The temporary stream closes at the end of the statement, so the file
// is complete when the function returns.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A job with fixed id and times, so that its text can be compared whole.
BatchJob fixed_job() {
    // Settings and filters keep their defaults, which the expected text below spells out.
    BatchJob job;
    job.id = "0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
    job.name = "Holiday photos";
    job.input_directory = "/home/me/in";
    job.output_directory = "/home/me/out";
    job.created_at = "2026-01-15T10:20:30.123456700+00:00";
    job.last_modified = "2026-01-15T10:20:30.123456700+00:00";
    return job;
}

// Compared byte for byte, so member order, the two-blank indent and forms such as 10.0 all count.
// Absent values come in two kinds: max_height is written as null, while watermark and
// target_resize_width are left out altogether, which leaves 29 settings members.
const char* kFreshJobText = R"({
  "id": "0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b",
  "name": "Holiday photos",
  "input_directory": "/home/me/in",
  "output_directory": "/home/me/out",
  "settings": {
    "target_format": "webp",
    "quality": 80,
    "max_width": 1600,
    "max_height": null,
    "preserve_exif": false,
    "auto_rotate": true,
    "overwrite_existing": false,
    "transparency_mode": "preserve",
    "watermark_enabled": false,
    "watermark_path": "",
    "watermark_position": "bottom-right",
    "watermark_opacity": 80,
    "watermark_scale": 20,
    "ai_preset_mode": "none",
    "ai_upscale_enabled": false,
    "ai_upscale_factor": 2,
    "ai_background_effect": "none",
    "ai_blur_strength": 10.0,
    "ai_smart_crop": false,
    "ai_privacy_blur": false,
    "ai_privacy_blur_strength": 10.0,
    "ai_face_confidence": null,
    "ai_background_removal_threshold": null,
    "filter_by_objects": false,
    "selected_object_classes": [],
    "generate_thumbnails": false,
    "thumbnail_max_width": 400,
    "thumbnail_max_height": 400,
    "enable_target_resize": false
  },
  "filters": {
    "extensions": [
      "jpg",
      "jpeg",
      "png",
      "webp"
    ],
    "include_subdirectories": false,
    "min_file_size_kb": null,
    "max_file_size_kb": null
  },
  "created_at": "2026-01-15T10:20:30.123456700+00:00",
  "last_modified": "2026-01-15T10:20:30.123456700+00:00"
})";

// A job file around the given `settings` members.
std::string job_with_settings(const std::string& settings_members) {
    // The members are pasted in as raw text, so a case can hold duplicates, wrong types or cut-off
    // input. The filters leave out both size bounds, so each successful read also covers missing
    // optional keys there.
    return R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":{)" +
           settings_members +
           R"(},"filters":{"extensions":[],"include_subdirectories":false},"created_at":"c","last_modified":"m"})";
}
// Each value differs from the fresh job's default, for example quality 90 against 80 and
// auto_rotate false against true, so a key the reader dropped would show in a comparison. Cases
// add further members after it with a leading comma.
const std::string kRequired =
    R"("target_format":"png","quality":90,"preserve_exif":true,"auto_rotate":false,"overwrite_existing":true)";

}  // namespace

TEST(BatchJobRecord, NewJobHasUuidAndEqualTimes) {
    BatchJob job = BatchJob::create("n", "in", "out");
    // The pattern pins a random UUID: the third group starts with the version digit 4 and the
    // fourth with 8, 9, a or b. Letters must be lower case.
    EXPECT_TRUE(std::regex_match(job.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << job.id;
    EXPECT_NE(BatchJob::create("n", "in", "out").id, job.id);
    EXPECT_EQ(job.created_at, job.last_modified);
    EXPECT_THAT(job.created_at, ::testing::EndsWith("+00:00"));
    EXPECT_EQ(job.name, "n");
    EXPECT_EQ(job.input_directory, "in");
    EXPECT_EQ(job.output_directory, "out");
    EXPECT_EQ(job.settings, JobSettings{});
    EXPECT_EQ(job.settings.max_width, 1600u);
    EXPECT_EQ(job.filters, FileFilters{});

    BatchJob touched = job;
    // Emptied first, so that the new value shows even if the clock has not moved since the job was
    // created.
    touched.last_modified = "";
    touched.touch();
    EXPECT_NE(touched.last_modified, "");
    // Times are compared as text. Equal is allowed because both calls may fall within one tick of
    // the clock.
    EXPECT_GE(touched.last_modified, job.last_modified);
    touched.last_modified = job.last_modified;
    EXPECT_EQ(touched, job);  // nothing else changed
}

TEST(BatchJobRecord, FreshJobTextIsExact) {
    auto text = batch_job_to_file_json(fixed_job());
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, kFreshJobText);
}

TEST(BatchJobRecord, FilesRoundTripByteForByte) {
    // Sets the values that are easiest to lose on the way: both members that are otherwise left
    // out, a cleared max_width, floats without an exact binary form, and text that needs escaping.
    BatchJob full = fixed_job();
    full.settings.watermark = WatermarkConfig{"/marks/logo.png", WatermarkAnchor::TopLeft, 55, 12};
    full.settings.transparency_mode = TransparencyMode::flatten_custom(255, 128, 0);
    full.settings.target_resize_width = 640;
    full.settings.max_width.reset();
    // The nearest float to 0.1 is slightly larger. Widened to double before printing it would come
    // out as 0.10000000149011612, while the text below must say 0.1.
    full.settings.ai_face_confidence = 0.1f;
    full.settings.ai_blur_strength = 2.5f;
    full.settings.ai_background_removal_threshold = 1e-7f;
    full.settings.selected_object_classes = {"person", "dog"};
    // A bound of zero is a value of its own and must not come back as an absent bound.
    full.filters.min_file_size_kb = 0;
    // The largest 64-bit unsigned number. A signed integer cannot hold it and a double would round
    // it, so it shows that sizes stay unsigned integers all the way.
    full.filters.max_file_size_kb = 18446744073709551615ull;
    // The blank after \x01 is needed: without it the compiler would read the letters c, a and f as
    // more hex digits. The last two bytes are the UTF-8 form of é.
    full.name = "tab\there \"quoted\" back\\slash \x01 caf\xC3\xA9";

    for (const BatchJob& job : {fixed_job(), full}) {
        auto text = batch_job_to_file_json(job);
        ASSERT_TRUE(text.ok()) << text.error().message();
        auto back = batch_job_from_file_json(*text);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, job);
        // The record is compared first and the text second, so a reader and writer that agree on
        // the values but not on their layout would still be caught.
        auto again = batch_job_to_file_json(*back);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *text);
    }
    auto text = *batch_job_to_file_json(full);
    EXPECT_THAT(text, HasSubstr(R"("name": "tab\there \"quoted\" back\\slash \u0001 café")"));
    // The line breaks and blanks are part of the match: they fix the nesting depth, four blanks
    // for a settings member and six for what lies inside it.
    EXPECT_THAT(text, HasSubstr("\n    \"transparency_mode\": {\n      \"flatten-custom\": {\n        \"r\": 255,"));
    EXPECT_THAT(text, HasSubstr("\n    \"watermark\": {\n      \"image_path\": \"/marks/logo.png\",\n      \"position\": \"top-left\","));
    // The closing brace in the match shows that target_resize_width comes last in settings.
    EXPECT_THAT(text, HasSubstr("\"target_resize_width\": 640\n  }"));
    EXPECT_THAT(text, HasSubstr("\"ai_face_confidence\": 0.1,"));
    EXPECT_THAT(text, HasSubstr("\"max_width\": null,"));
}

TEST(BatchJobRecord, NonFiniteFloatsAreRefusedNotWrittenAsNull) {
    BatchJob job = fixed_job();
    // JSON has no form for NaN or infinity. Written as null, an infinite ai_face_confidence would
    // read back as not set, so the writer has to fail and not change the value silently.
    job.settings.ai_blur_strength = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(batch_job_to_file_json(job).ok());
    job = fixed_job();
    job.settings.ai_face_confidence = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(batch_job_to_file_json(job).ok());
}

TEST(BatchJobRecord, ReaderFillsMissingKeys) {
    auto job = batch_job_from_file_json(job_with_settings(kRequired));
    ASSERT_TRUE(job.ok()) << job.error().message();
    // Starts from the defaults and changes only the keys that kRequired gives, so every other
    // member is expected to be filled with its default, apart from max_width below.
    JobSettings want;
    want.target_format = "png";
    want.quality = 90;
    want.preserve_exif = true;
    want.auto_rotate = false;
    want.overwrite_existing = true;
    want.max_width.reset();  // a missing key is absent, not the fresh 1600
    EXPECT_EQ(job->settings, want);

    // Written again: 29 members, max_width as null.
    std::string text = *batch_job_to_file_json(*job);
    EXPECT_THAT(text, HasSubstr("\"max_width\": null,"));
    // The two optional members stay out of the text after a read and a write too, so loading an
    // old file and saving it does not add them.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\"watermark\":")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("target_resize_width")));
}

TEST(BatchJobRecord, ReaderAcceptsAndConverts) {
    struct Case {
        const char* what;
        std::string text;
        // Each case checks just the member it is about; the loop has already made sure that the
        // read succeeded.
        std::function<void(const BatchJob&)> check;
    } cases[] = {
        {"null watermark is absent", job_with_settings(kRequired + R"(,"watermark":null)"),
         [](const BatchJob& j) { EXPECT_FALSE(j.settings.watermark); }},
        {"integer float", job_with_settings(kRequired + R"(,"ai_blur_strength":5)"),
         [](const BatchJob& j) { EXPECT_EQ(j.settings.ai_blur_strength, 5.0f); }},
        {"unknown nested key skipped", job_with_settings(kRequired + R"(,"extra":{"a":[1,{"b":null}]})"),
         [](const BatchJob& j) { EXPECT_EQ(j.settings.quality, 90); }},
        {"created_at is any text", job_with_settings(kRequired),
         [](const BatchJob& j) { EXPECT_EQ(j.created_at, "c"); }},
        {"mode as one-member object", job_with_settings(kRequired + R"(,"transparency_mode":{"flatten-black":null})"),
         [](const BatchJob& j) { EXPECT_EQ(j.settings.transparency_mode, TransparencyMode::flatten_black()); }},
        {"colour as array", job_with_settings(kRequired + R"(,"transparency_mode":{"flatten-custom":[1,2,3]})"),
         [](const BatchJob& j) { EXPECT_EQ(j.settings.transparency_mode, TransparencyMode::flatten_custom(1, 2, 3)); }},
        {"watermark without scale",
         job_with_settings(kRequired + R"(,"watermark":{"image_path":"a","position":"center","opacity":255,"x":1})"),
         [](const BatchJob& j) {
             // The extra parentheses keep the commas inside the braces from splitting the macro's
             // arguments. The input has no scale, which gives an empty optional, and its unknown
             // member x is skipped.
             EXPECT_EQ(j.settings.watermark, (WatermarkConfig{"a", WatermarkAnchor::Center, 255, std::nullopt}));
         }},
        {"final line break", job_with_settings(kRequired) + "\n",
         [](const BatchJob& j) { EXPECT_EQ(j.id, "x"); }},
        {"full range", job_with_settings(kRequired + R"(,"watermark_opacity":255,"ai_upscale_factor":0)"),
         [](const BatchJob& j) { EXPECT_EQ(j.settings.watermark_opacity, 255); }},
        {"settings as an array of 31",
         R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":)"
         R"(["jpeg",70,null,800,false,true,false,"auto",null,true,"p","center",1,2,"m",true,4,"blur",1.5,)"
         R"(true,true,2.5,0.5,null,true,["cat"],true,10,20,true,300],)"
         R"("filters":[["png"],true,1,null],"created_at":"c","last_modified":"m"})",
         [](const BatchJob& j) {
             // In array form a value's position decides its member: jpeg is the 1st, 800 the 4th,
             // auto the 8th, 0.5 the 23rd and 300 the 31st. Both optional members take a place,
             // watermark as the null in 9th position, so leaving one out of the order would shift
             // what follows.
             EXPECT_EQ(j.settings.target_format, "jpeg");
             EXPECT_EQ(j.settings.max_height, 800u);
             EXPECT_EQ(j.settings.transparency_mode, TransparencyMode::auto_mode());
             EXPECT_EQ(j.settings.ai_face_confidence, 0.5f);
             EXPECT_EQ(j.settings.target_resize_width, 300u);
             EXPECT_EQ(j.filters.min_file_size_kb, 1u);
             EXPECT_TRUE(j.filters.include_subdirectories);
         }},
    };
    for (const auto& c : cases) {
        auto job = batch_job_from_file_json(c.text);
        ASSERT_TRUE(job.ok()) << c.what << ": " << job.error().message();
        c.check(*job);
    }
}

// Some inputs have more than one fault, and the message shows which one wins. The text with
// quality -1 also lacks three required keys, yet the bad value is reported because it is met while
// reading, before missing keys are looked for. The first case lacks quality and preserve_exif and
// names quality.
TEST(BatchJobRecord, ReaderFailures) {
    struct Case {
        const char* what;
        std::string text;
        // Only the start is given, because the reader adds the line and column of the fault. The
        // loop checks that ending separately by its form, so the cases need no positions.
        const char* message_start;
    } cases[] = {
        {"first missing required key", job_with_settings(R"("target_format":"png","auto_rotate":true,"overwrite_existing":true)"),
         "missing field `quality`"},
        {"only overwrite_existing missing",
         job_with_settings(R"("target_format":"png","quality":1,"preserve_exif":true,"auto_rotate":false)"),
         "missing field `overwrite_existing`"},
        {"auto_rotate is required", job_with_settings(R"("target_format":"png","quality":1,"preserve_exif":true,"overwrite_existing":false)"),
         "missing field `auto_rotate`"},
        {"key case matters", job_with_settings(R"("target_format":"png","Quality":1,"preserve_exif":true,"auto_rotate":false,"overwrite_existing":true)"),
         "missing field `quality`"},
        {"quality 256", job_with_settings(kRequired + R"(,"watermark_scale":256)"), "invalid value: integer `256`"},
        {"quality -1", job_with_settings(R"("target_format":"png","quality":-1)"), "invalid value: integer `-1`"},
        {"quality 80.0", job_with_settings(R"("target_format":"png","quality":80.0)"), "invalid type: floating point `80.0`"},
        {"null where not optional", job_with_settings(kRequired + R"(,"watermark_opacity":null)"), "invalid type: null"},
        {"duplicate key", job_with_settings(kRequired + R"(,"quality":3)"), "duplicate field `quality`"},
        {"settings of the wrong kind",
         R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":"s"})",
         "invalid type: string \"s\", expected struct JobSettings"},
        {"job of the wrong kind", "42", "invalid type: integer `42`, expected struct BatchJob"},
        {"settings array of 30",
         R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":)"
         R"(["jpeg",70,null,800,false,true,false,"auto",null,true,"p","center",1,2,"m",true,4,"blur",1.5,)"
         R"(true,true,2.5,0.5,null,true,["cat"],true,10,20,true]})",
         "invalid length 30, expected struct JobSettings with 31 elements"},
        {"filters array too short",
         R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":{)" + kRequired +
             R"(},"filters":[[],true,null]})",
         "invalid length 3, expected struct FileFilters with 4 elements"},
        {"job array too long",
         R"(["x","n","i","o",{)" + kRequired + R"(},{"extensions":[],"include_subdirectories":true},"c","m","extra"])",
         "trailing characters"},
        {"text after the value", job_with_settings(kRequired) + " {}", "trailing characters"},
        {"byte-order mark", "\xEF\xBB\xBF" + job_with_settings(kRequired), ""},
        {"truncated", job_with_settings(kRequired).substr(0, 60), "EOF while parsing"},
        {"flatten-custom needs its colour", job_with_settings(kRequired + R"(,"transparency_mode":"flatten-custom")"),
         "invalid type: unit variant, expected struct variant"},
        {"colour array of two", job_with_settings(kRequired + R"(,"transparency_mode":{"flatten-custom":[1,2]})"),
         "invalid length 2, expected struct variant TransparencyMode::FlattenCustom with 3 elements"},
        {"colour missing b", job_with_settings(kRequired + R"(,"transparency_mode":{"flatten-custom":{"r":1,"g":2}})"),
         "missing field `b`"},
        {"unknown mode", job_with_settings(kRequired + R"(,"transparency_mode":"Preserve")"),
         "unknown variant `Preserve`, expected one of `no-changes`, `preserve`, `flatten-white`, `flatten-black`, `flatten-custom`, `auto`"},
        {"anchor in another casing",
         job_with_settings(kRequired + R"(,"watermark":{"image_path":"a","position":"TopLeft","opacity":1})"),
         "unknown variant `TopLeft`, expected one of `center`, `top-left`, `top-right`, `bottom-left`, `bottom-right`"},
        {"watermark array of three", job_with_settings(kRequired + R"(,"watermark":["a","center",1])"),
         "invalid length 3, expected struct WatermarkConfig with 4 elements"},
        {"extension that is a number", R"({"id":"x","name":"n","input_directory":"i","output_directory":"o","settings":{)" +
                                           kRequired + R"(},"filters":{"extensions":[1]}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto job = batch_job_from_file_json(c.text);
        ASSERT_FALSE(job.ok()) << c.what;
        EXPECT_THAT(job.error().message(), StartsWith(c.message_start)) << c.what;
        EXPECT_TRUE(std::regex_search(job.error().message(), std::regex(" at line \\d+ column \\d+$")))
            << c.what << ": " << job.error().message();
    }
}

TEST(BatchJobRecord, ChannelForms) {
    // Compact, with the same left-out keys as the file.
    BatchJob job = fixed_job();
    auto compact = batch_job_to_json(job);
    ASSERT_TRUE(compact.ok());
    // The first blank or line break in the text must be the one inside the name "Holiday photos",
    // so the members before it were written without layout.
    EXPECT_EQ(compact->find_first_of(" \n"), compact->find(" photos"));  // no layout blanks
    EXPECT_THAT(*compact, HasSubstr(R"("enable_target_resize":false},"filters":{"extensions":["jpg","jpeg","png","webp"],)"));
    EXPECT_EQ(*batch_job_list_to_json({}), "[]");
    // A list is the compact form of each job joined by bare commas, with no wrapper object and no
    // removal of equal jobs.
    EXPECT_EQ(*batch_job_list_to_json({job, job}), "[" + *compact + "," + *compact + "]");

    // Read from the channel's parsed value: the same record, messages without a position.
    auto back = batch_job_from_value(nlohmann::json::parse(*compact));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, job);

    struct Case {
        const char* what;
        const char* json;
        const char* message;
    } cases[] = {
        {"filters without include_subdirectories", R"({"extensions":["png"]})", "missing field `include_subdirectories`"},
        {"filters of the wrong kind", "null", "invalid type: null, expected struct FileFilters"},
        {"negative size bound", R"({"extensions":[],"include_subdirectories":true,"min_file_size_kb":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"fractional size bound", R"({"extensions":[],"include_subdirectories":true,"max_file_size_kb":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"array too long", R"([[],true,null,null,1])", "invalid length 5, expected fewer elements in array"},
    };
    // Unlike the file reader's messages these are compared whole, since a value that is already
    // parsed has no line or column to add.
    for (const auto& c : cases) {
        auto f = file_filters_from_value(nlohmann::json::parse(c.json));
        ASSERT_FALSE(f.ok()) << c.what;
        EXPECT_EQ(f.error().message(), c.message) << c.what;
    }
    auto filters = file_filters_from_value(nlohmann::json::parse(
        R"({"extensions":["png"],"include_subdirectories":true,"max_file_size_kb":18446744073709551615})"));
    ASSERT_TRUE(filters.ok());
    // The upper bound keeps its exact value on this path too, where it passes through a parsed
    // JSON number.
    EXPECT_EQ(filters->max_file_size_kb, 18446744073709551615ull);

    ScanResult scan;
    scan.files.push_back(FileEntry{"/in/a.png", "a.png", 3, "2024-05-01T12:34:56+00:00"});
    // The counts differ from the single entry in files on purpose: the writer has to pass on the
    // numbers it is given and not count the list again.
    scan.total_count = 2;
    scan.total_size_bytes = 10;
    scan.filtered_count = 1;
    EXPECT_EQ(*scan_result_to_json(scan),
              R"({"files":[{"path":"/in/a.png","file_name":"a.png","size_bytes":3,"modified":"2024-05-01T12:34:56+00:00"}],)"
              R"("total_count":2,"total_size_bytes":10,"filtered_count":1})");
}

// ---------------------------------------------------------------------------------------------
// The store.

namespace {

// Gives each test its own root folder and a record of the events logged while it runs. The store
// lives in the jobs folder below root_, which leaves room beside it for files that the store must
// not touch.
class JobStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "twk-jobs-XXXXXX").string();
        // mkdtemp puts the final name into the string's own buffer, which is why root_ is set only
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The sink holds a pointer to this fixture, so TearDown has to remove it before the object
        // goes away. Trace lets every level through, and each event becomes one line of level,
        // target and message.
        log::set_sink(log::Channel::Event, log::Level::Trace,
                      [this](log::Level level, std::string_view target, const std::string& msg) {
                          events_.push_back(std::string(log::level_name(level)) + " " +
                                            std::string(target) + " " + msg);
                      });
    }
    void TearDown() override {
        log::clear_sink(log::Channel::Event);
        // With an error code remove_all reports a failure instead of throwing, so a folder that
        // cannot be removed does not fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    BatchJobManager store() {
        auto s = BatchJobManager::create(root_ / "jobs");
        // The fatal ASSERT form returns without a value, so it cannot be used in a function that
        // returns the store.
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
    static BatchJob job(std::string id, std::string last_modified) {
        BatchJob j = fixed_job();
        j.id = std::move(id);
        j.name = "job " + j.id;
        j.last_modified = std::move(last_modified);
        return j;
    }
    // Every entry below root_, to show that nothing else was touched.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root_)) out.push_back(e.path().string());
        // The system gives folder entries in no fixed order; sorting makes two listings comparable
        // with ==.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root_;
    std::vector<std::string> events_;
};

}  // namespace

TEST_F(JobStore, CreateMakesTheFolderAndListOfMissingFolderDoesNot) {
    fs::path nested = root_ / "a" / "b" / "jobs";
    // Creating the store makes its folder, so it is removed again to let list_jobs meet a missing
    // one. Listing then gives an empty result and must not bring the folder back.
    BatchJobManager lister = *BatchJobManager::create(root_ / "x");
    fs::remove(root_ / "x");
    auto empty = lister.list_jobs();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(fs::exists(root_ / "x"));

    // Neither a nor b exists yet, so create has to make the parent folders as well.
    ASSERT_TRUE(BatchJobManager::create(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(JobStore, SaveLoadDelete) {
    BatchJobManager s = store();
    BatchJob j = job("abc", "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(s.save_job(j).ok());
    fs::path file = root_ / "jobs" / "abc.json";
    // The file holds the indented file form and nothing more, so the exact-text tests above also
    // describe what is on disk.
    EXPECT_EQ(slurp(file), *batch_job_to_file_json(j));
    std::string first = slurp(file);
    // Saving the same record twice must give the same bytes. Changing last_modified is left to the
    // caller through touch.
    ASSERT_TRUE(s.save_job(j).ok());  // does not touch last_modified
    EXPECT_EQ(slurp(file), first);
    EXPECT_EQ(events_.back(), "INFO tarnwick_core::batch_job Saved batch job: job abc at \"" + file.string() + "\"");
    // Written through a temporary file: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "jobs"), fs::directory_iterator{}), 1);

    auto loaded = s.load_job("abc");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, j);

    ASSERT_TRUE(s.delete_job("abc").ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(events_.back(), "INFO tarnwick_core::batch_job Deleted batch job: abc");
    // Taken after the real deletion, so that the two repeated deletions can be shown to log
    // nothing.
    size_t events_before = events_.size();
    EXPECT_TRUE(s.delete_job("abc").ok());  // absent: success, no event
    EXPECT_TRUE(s.delete_job("abc").ok());
    EXPECT_EQ(events_.size(), events_before);

    auto missing = s.load_job("abc");
    ASSERT_FALSE(missing.ok());
    // message() gives only the outermost text, while full() also holds the system's reason.
    EXPECT_EQ(missing.error().message(), "Failed to read batch job file");
    EXPECT_THAT(missing.error().full(), HasSubstr("No such file or directory"));
}

TEST_F(JobStore, IdsThatAreNotOneFileNameAreRefused) {
    BatchJobManager s = store();
    // Lies one level above the jobs folder, where the id ../victim would lead if it were simply
    // joined to the path.
    spit(root_ / "victim.json", *batch_job_to_file_json(job("victim", "t")));
    auto before = tree();
    // Backslash and drive forms are refused here too, although this platform allows them in a file
    // name. The id with a zero byte needs its length of 7, or the string would end at vic. The
    // last id is an absolute path, which would replace the folder when joined to it with the /
    // operator.
    for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../victim"),
                           std::string("a/b"), std::string("..\\..\\victim"), std::string("c:victim"),
                           std::string("vic\0tim", 7), root_.string() + "/victim"}) {
        BatchJob j = job(id, "t");
        // Saving, loading and deleting must all refuse the id, each under its own outer message,
        // so the check cannot sit in just one of them.
        Status saved = s.save_job(j);
        ASSERT_FALSE(saved.ok()) << id;
        EXPECT_EQ(saved.error().message(), "Failed to write batch job file");
        EXPECT_THAT(saved.error().full(), HasSubstr("Invalid batch job id"));
        auto loaded = s.load_job(id);
        ASSERT_FALSE(loaded.ok()) << id;
        EXPECT_EQ(loaded.error().message(), "Failed to read batch job file");
        Status deleted = s.delete_job(id);
        ASSERT_FALSE(deleted.ok()) << id;
        EXPECT_EQ(deleted.error().message(), "Failed to delete batch job file");
    }
    // The same paths as before mean that no refused call created a file or removed the one outside
    // the folder.
    EXPECT_EQ(tree(), before);
}

TEST_F(JobStore, ListingSkipsWhatIsNotAJobAndOrdersNewestFirst) {
    BatchJobManager s = store();
    fs::path dir = root_ / "jobs";
    // Times are ordered as text, newest first. The three differ only in the length of their
    // fraction, and since + sorts before any digit, .1+ comes before .12+ and that before .123+.
    // The empty time of the blank job sorts last.
    ASSERT_TRUE(s.save_job(job("older", "2026-01-15T10:20:30.1+00:00")).ok());
    ASSERT_TRUE(s.save_job(job("newest", "2026-01-15T10:20:30.123+00:00")).ok());
    ASSERT_TRUE(s.save_job(job("middle", "2026-01-15T10:20:30.12+00:00")).ok());
    ASSERT_TRUE(s.save_job(job("blank", "")).ok());
    // This name and the next two must be passed over without an event: the extension has to be
    // exactly .json in lower case, and a file called just .json has no extension. Their time of 9
    // would put them at the top of the list if they were read.
    spit(dir / "b.JSON", *batch_job_to_file_json(job("upper", "9")));
    spit(dir / "c.json.bak", *batch_job_to_file_json(job("bak", "9")));
    spit(dir / ".json", *batch_job_to_file_json(job("hidden", "9")));
    // Unlike the skipped names, a folder with the right extension counts as a job that failed to
    // load and is logged as an error.
    fs::create_directory(dir / "d.json");
    spit(dir / "broken.json", "{\"id\": ");
    // A lone E9 byte is not valid UTF-8. Such a file fails as unreadable, while broken.json below
    // the same message level fails as undecodable.
    spit(dir / "latin1.json", "{\"id\": \"caf\xE9\"}");
    spit(dir / "x.json", *batch_job_to_file_json(job("y", "2020")));  // inner id differs
    std::string broken_before = slurp(dir / "broken.json");
    // Drops the lines logged by the saves above, so that only what the listing logs is compared.
    events_.clear();

    auto list = s.list_jobs();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> ids;
    for (const auto& j : *list) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"newest", "middle", "older", "y", "blank"}));

    std::vector<std::string> want_events = {
        "ERROR tarnwick_core::batch_job Failed to load job from \"" + (dir / "d.json").string() +
            "\": Failed to read batch job file",
        "ERROR tarnwick_core::batch_job Failed to load job from \"" + (dir / "broken.json").string() +
            "\": Failed to deserialize batch job",
        "ERROR tarnwick_core::batch_job Failed to load job from \"" + (dir / "latin1.json").string() +
            "\": Failed to read batch job file",
    };
    // Files are visited in the folder's order, which differs between systems, so both lists are
    // sorted before the comparison.
    std::sort(events_.begin(), events_.end());
    std::sort(want_events.begin(), want_events.end());
    EXPECT_EQ(events_, want_events);
    EXPECT_EQ(slurp(dir / "broken.json"), broken_before);  // a failed read writes nothing

    // The listed job from x.json saves under its own id.
    BatchJob y = list->at(3);
    ASSERT_TRUE(s.save_job(y).ok());
    EXPECT_TRUE(fs::exists(dir / "y.json"));
    EXPECT_TRUE(fs::exists(dir / "x.json"));
}

// A job file that is a named pipe, a device or far too large is refused before it is read:
// the listing neither hangs nor grows without end, and loading it fails with the store's text.
TEST_F(JobStore, OnlyRegularJobFilesOfAJobsSizeAreRead) {
    BatchJobManager s = store();
    ASSERT_TRUE(s.save_job(job("a", "t")).ok());
    const fs::path dir = root_ / "jobs";
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does here,
    // so a store that simply opened it would hang the test.
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // The link is followed to a device, so a check of the link's own name or kind would not be
    // enough.
    fs::create_symlink("/dev/null", dir / "null.json");
    {
        // The inner block closes the stream, which makes sure that all bytes are on disk before
        // the listing runs.
        std::ofstream big(dir / "big.json", std::ios::binary);
        // One byte over the cap, the smallest size that has to be refused.
        big << std::string(kStateFileCap + 1, ' ');
    }
    events_.clear();
    auto list = s.list_jobs();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    // One event for each of the three refused entries; the good job loads without one.
    ASSERT_EQ(events_.size(), 3u);
    for (const std::string& e : events_) EXPECT_THAT(e, HasSubstr("Failed to read batch job file")) << e;

    for (const char* id : {"pipe", "null", "big"}) {
        auto loaded = s.load_job(id);
        ASSERT_FALSE(loaded.ok()) << id;
        EXPECT_EQ(loaded.error().message(), "Failed to read batch job file");
        // The first cause is the reason directly below the store's own message. It shows that the
        // file was turned down for its kind or size, not for its content.
        const std::string cause = loaded.error().causes().at(0);
        EXPECT_TRUE(cause.starts_with("Not a regular file: ") || cause.starts_with("File too large: ")) << cause;
    }
}

TEST_F(JobStore, EqualTimesKeepTheFoldersOrder) {
    BatchJobManager s = store();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.save_job(job("j" + std::to_string(i), "same")).ok());
    // As text samf sorts after same, so this job must come first in a newest-first list whatever
    // its place in the folder.
    ASSERT_TRUE(s.save_job(job("late", "samf")).ok());
    // The folder's own order, as the system gives it.
    std::vector<std::string> folder_order;
    // Reads the order straight from the system, because it is not the order in which the files
    // were saved. Nothing changes in the folder before list_jobs runs, so both see the same
    // sequence.
    for (auto& e : fs::directory_iterator(root_ / "jobs")) {
        std::string stem = e.path().stem().string();
        if (stem != "late") folder_order.push_back(stem);
    }
    auto list = s.list_jobs();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 21u);
    EXPECT_EQ(list->front().id, "late");
    std::vector<std::string> ids;
    // Starts at 1 to leave out the late job. The other 20 have equal times, so only a sort that
    // keeps the order of equal elements gives the folder's sequence.
    for (size_t i = 1; i < list->size(); ++i) ids.push_back((*list)[i].id);
    EXPECT_EQ(ids, folder_order);
}

TEST_F(JobStore, FolderRemovedBehindTheStore) {
    BatchJobManager s = store();
    fs::remove_all(root_ / "jobs");
    // The folder is made by create alone: a save does not bring it back but fails, while a listing
    // treats the missing folder as having no jobs.
    Status saved = s.save_job(job("a", "t"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Failed to write batch job file");
    auto list = s.list_jobs();
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
}

TEST_F(JobStore, CreateFailsWhereNoFolderCanBe) {
    // A regular file stands where a parent folder would be needed, so creating the folder fails
    // whatever rights the user running the test has.
    spit(root_ / "file", "x");
    auto s = BatchJobManager::create(root_ / "file" / "jobs");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Failed to create batch job storage directory");
}

TEST_F(JobStore, JobsFolderFromSettingsOrPerUserFolder) {
    // A folder given in the settings is used as it stands, even when it is relative.
    EXPECT_EQ(jobs_folder(std::string("rel/jobs")), fs::path("rel/jobs"));
    const char* old = getenv("LOCALAPPDATA");
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    std::string saved = old ? old : "";
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    EXPECT_EQ(jobs_folder(std::nullopt), root_ / "Tarnwick" / "batch_jobs");
    // An unset variable is put back as unset and not as an empty string, so later tests in this
    // process see the environment as it was.
    if (old) setenv("LOCALAPPDATA", saved.c_str(), 1);
    else unsetenv("LOCALAPPDATA");
}
