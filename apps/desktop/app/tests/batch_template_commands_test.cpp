/*
 * Checks the JSON form of a batch template, then the store and the commands that keep templates as
 * files named after them. The first tests work on text alone: they read JSON into a
 * BatchJobTemplate, write it back and compare the text or the error message. The later ones use a
 * fixture with a temporary folder and one TemplateManagerState, and call the commands as plain
 * functions, with no shell or dispatcher between. Their answers are compared with what lies on
 * disk, and several tests change the folder by hand between two calls to see how the next one
 * takes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/batch_template_commands.hpp"
#include "file_test_util.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using twk_test::slurp;
// Binary mode writes the bytes as given, which the invalid UTF-8 file of the list test needs. A
// file already there is replaced.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
UtcDateTime at(const char* text) { return *parse_rfc3339(text); }

// The file form byte for byte: two-space indent, empty containers on one line, no newline at the
// end. The top-level fields keep a fixed order (name first, run_count last); only the keys inside
// settings are sorted, at every depth.
const char* kTemplateText = R"({
  "name": "Web",
  "description": "For the site",
  "settings": {
    "format": "webp",
    "nested": {
      "a": [],
      "b": {}
    },
    "quality": 80
  },
  "created": "2025-03-01T10:20:30.123Z",
  "last_run": null,
  "run_count": 3
})";

}  // namespace

TEST(BatchJobTemplate, FileTextIsExactAndSortsSettingsKeys) {
    BatchJobTemplate t;
    t.name = "Web";
    t.description = "For the site";
    // The keys are given as quality, nested, format and b, a, so that the expected text can match
    // only if both levels are sorted.
    t.settings = nlohmann::json::parse(R"({"quality": 80, "nested": {"b": {}, "a": []}, "format": "webp"})");
    t.created = at("2025-03-01T10:20:30.123Z");
    t.run_count = 3;
    auto text = template_to_file_json(t);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kTemplateText);
    auto back = BatchJobTemplate::from_file_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
    // The compact form has the same fields in the same order as the file form, without spaces or
    // line breaks.
    EXPECT_EQ(*template_to_json(t),
              R"({"name":"Web","description":"For the site","settings":{"format":"webp","nested":{"a":[],"b":{}},"quality":80},)"
              R"("created":"2025-03-01T10:20:30.123Z","last_run":null,"run_count":3})");
}

// Each case is read and then written again. The check gets both the parsed template and the
// rewritten text, because most of the normalising shows only in the text.
TEST(BatchJobTemplate, ReaderAcceptsAndNormalises) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const BatchJobTemplate&, const std::string& rewritten)> check;
    } cases[] = {
        {"offset converted to UTC",
         R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30+01:00","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) {
             // 10:20:30 at +01:00 is 09:20:30 in UTC. A time without a fraction is written without
             // one.
             EXPECT_THAT(w, HasSubstr(R"("created": "2026-01-15T09:20:30Z")"));
         }},
        {"fraction widened to milliseconds",
         R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30.12Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) {
             EXPECT_THAT(w, HasSubstr(R"("created": "2026-01-15T10:20:30.120Z")"));
         }},
        {"nanoseconds kept",
         R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30.1234567Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) {
             // Seven digits do not fit in milliseconds, so the fraction is padded to nine:
             // .1234567 becomes .123456700, where .12 above needed only three digits.
             EXPECT_THAT(w, HasSubstr(R"("created": "2026-01-15T10:20:30.123456700Z")"));
         }},
        {"missing last_run written as null",
         R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30Z","run_count":4294967295})",
         [](const BatchJobTemplate& t, const std::string& w) {
             EXPECT_FALSE(t.last_run);
             // 4294967295 is the largest value 32 unsigned bits hold; the failure test below
             // refuses the next one.
             EXPECT_EQ(t.run_count, 4294967295u);
             EXPECT_THAT(w, HasSubstr("\"last_run\": null,"));
         }},
        {"extra key dropped",
         R"({"zz":[1,{"q":2}],"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) { EXPECT_THAT(w, ::testing::Not(HasSubstr("zz"))); }},
        {"array of six",
         R"(["a","d",[1,2],"2026-01-15T10:20:30Z","2026-02-01T00:00:00Z",2])",
         [](const BatchJobTemplate& t, const std::string&) {
             // The array form has no keys: its six elements are taken in field order, so "d" is
             // the description and the fifth element is last_run.
             EXPECT_EQ(t.description, "d");
             // This assertion leaves only the lambda, which is enough to keep the dereference
             // below from running on an empty value.
             ASSERT_TRUE(t.last_run);
             EXPECT_EQ(format_rfc3339(*t.last_run, UtcSuffix::Z), "2026-02-01T00:00:00Z");
         }},
        {"settings of any kind: null", R"({"name":"a","description":"","settings":null,"created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) { EXPECT_THAT(w, HasSubstr("\"settings\": null,")); }},
        {"settings of any kind: number", R"({"name":"a","description":"","settings":1.50,"created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) { EXPECT_THAT(w, HasSubstr("\"settings\": 1.5,")); }},
        {"settings of any kind: string", R"({"name":"a","description":"","settings":"s","created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) { EXPECT_THAT(w, HasSubstr("\"settings\": \"s\",")); }},
        {"settings of any kind: array", R"({"name":"a","description":"","settings":[3,1],"created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) {
             // A filled array goes one element to a line. The elements stand four spaces in
             // because settings itself is two spaces in.
             EXPECT_THAT(w, HasSubstr("\"settings\": [\n    3,\n    1\n  ],"));
         }},
        {"settings keys sorted", R"({"name":"a","description":"","settings":{"zebra":1,"alpha":2},"created":"2026-01-15T10:20:30Z","run_count":0})",
         [](const BatchJobTemplate&, const std::string& w) {
             EXPECT_THAT(w, HasSubstr("\"settings\": {\n    \"alpha\": 2,\n    \"zebra\": 1\n  },"));
         }},
    };
    for (const auto& c : cases) {
        auto t = BatchJobTemplate::from_file_json(c.text);
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().message();
        auto w = template_to_file_json(*t);
        ASSERT_TRUE(w.ok());
        c.check(*t, *w);
    }
}

// Each text breaks one rule of the reader. Where several fields are missing, the first in field
// order is named: with only settings and run_count present, the message is about name, though
// description and created are missing too.
TEST(BatchJobTemplate, ReaderFailuresCarryPositions) {
    // The valid remainder of an object, so that a case using it fails for its own reason and not
    // for a missing field.
    const std::string tail = R"(,"created":"2026-01-15T10:20:30Z","run_count":0})";
    struct Case {
        const char* what;
        std::string text;
        const char* message_start;
    } cases[] = {
        {"run_count -1", R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30Z","run_count":-1})",
         "invalid value: integer `-1`"},
        {"run_count too large", R"({"name":"a","description":"","settings":{},"created":"2026-01-15T10:20:30Z","run_count":4294967296})",
         "invalid value: integer `4294967296`"},
        {"name twice", R"({"name":"a","name":"b","description":"","settings":{})" + tail, "duplicate field `name`"},
        {"missing in order", R"({"settings":{},"run_count":0})", "missing field `name`"},
        {"missing created", R"({"name":"a","description":"","settings":{},"run_count":0})", "missing field `created`"},
        {"second value", R"({"name":"a","description":"","settings":{})" + tail + " {}", "trailing characters"},
        {"seven elements", R"(["a","d",{},"2026-01-15T10:20:30Z",null,2,3])", "trailing characters"},
        {"five elements", R"(["a","d",{},"2026-01-15T10:20:30Z",null])",
         "invalid length 5, expected struct BatchJobTemplate with 6 elements"},
        {"a number", "7", "invalid type: integer `7`, expected struct BatchJobTemplate"},
        {"date not a string", R"({"name":"a","description":"","settings":{},"created":5,"run_count":0})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {"date unreadable", R"({"name":"a","description":"","settings":{},"created":"2026-02-30T10:20:30Z","run_count":0})",
         "input is out of range"},
        {"date cut short", R"({"name":"a","description":"","settings":{},"created":"2026-02-03","run_count":0})",
         "premature end of input"},
        {"name not a string", R"({"name":1,"description":"","settings":{})" + tail, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto t = BatchJobTemplate::from_file_json(c.text);
        ASSERT_FALSE(t.ok()) << c.what;
        // Only the start is compared, since some messages go on with what was expected or with the
        // position.
        EXPECT_THAT(t.error().message(), StartsWith(c.message_start)) << c.what;
        // The position is checked for its form only. Line and column numbers are not pinned, so a
        // change to a case's text needs no recount.
        EXPECT_TRUE(std::regex_search(t.error().message(), std::regex(" at line \\d+ column \\d+$")))
            << c.what << ": " << t.error().message();
    }
}

// Here the template comes from a JSON value that is already parsed, so messages carry no line or
// column and can be compared whole. The array form with seven elements is refused in other words
// than the text reader's "trailing characters".
TEST(BatchJobTemplate, ChannelArgument) {
    auto t = template_from_value(nlohmann::json::parse(
        R"({"name":"a","description":"d","settings":{},"created":"2026-01-15T10:20:30Z","run_count":1})"));
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->run_count, 1u);
    auto seven = template_from_value(nlohmann::json::parse(R"(["a","d",{},"2026-01-15T10:20:30Z",null,2,3])"));
    ASSERT_FALSE(seven.ok());
    EXPECT_EQ(seven.error().message(), "invalid length 7, expected fewer elements in array");
}

// ---------------------------------------------------------------------------------------------
// The store and the commands.

namespace {

// Gives each test an empty store in a folder of its own. Tests reach the commands through state_
// and look at the files through dir_.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "twk-templates-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the string's own
        // writable buffer; tmpl holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // Neither level exists yet, so create() has to make the parent as well.
        dir_ = root_ / "store" / "batch_templates";
        auto m = TemplateManager::create(dir_);
        ASSERT_TRUE(m.ok());
        // The state can be built only once create() has succeeded, hence the optional that is
        // filled here.
        state_.emplace(std::move(m).value());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failure through ec instead of throwing out of the
        // teardown.
        fs::remove_all(root_, ec);
    }
    // Lists paths, not contents. They are sorted because directory iteration has no fixed order
    // and two lists must compare equal when nothing changed.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root_)) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Writes through the update command, which stores the template as passed. Save would not do:
    // it sets the run count to 0, clears last_run and stamps the current time. The old fixed
    // creation date makes a fresh stamp easy to tell apart.
    BatchJobTemplate stored(const std::string& name, std::uint32_t runs, std::optional<UtcDateTime> last_run = {}) {
        BatchJobTemplate t;
        t.name = name;
        t.description = "desc of " + name;
        t.settings = {{"quality", 80}};
        t.created = at("2020-01-01T00:00:00Z");
        t.last_run = last_run;
        t.run_count = runs;
        // Not an ASSERT, which can be used only in a function returning void.
        EXPECT_TRUE(update_batch_template(*state_, t).ok());
        return t;
    }
    fs::path root_, dir_;
    std::optional<TemplateManagerState> state_;
};

}  // namespace

TEST_F(Templates, CreateMakesFolderAndFileNamesAreSanitised) {
    EXPECT_TRUE(fs::is_directory(dir_));
    // The guard is a temporary and is gone at the end of this statement, so the commands below can
    // take the lock. The reference stays valid because the manager lives in state_.
    const auto& m = *state_->mutex().lock().value();
    EXPECT_EQ(m.template_path("Web: large/small?"), dir_ / "Web_ large_small_.json");
    // Different names can share a file: both of these become "a_b.json", so saving one would
    // replace the other.
    EXPECT_EQ(m.template_path("a/b"), m.template_path("a:b"));
    // Nine characters are replaced, each by one underscore; the dot and the space stay.
    EXPECT_EQ(sanitize_template_name(R"(q"*/:<>?\|. x)"), "q_________. x");

    auto saved = save_batch_template(*state_, "Web: large/small?", "d", nlohmann::json::object());
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(fs::exists(dir_ / "Web_ large_small_.json"));
    auto loaded = load_batch_template(*state_, "Web: large/small?");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->name, "Web: large/small?");  // the stored name, not the file's
}

TEST_F(Templates, NamesThatCannotBeAFileNameAreRefused) {
    auto before = tree();
    // The length 3 is needed for the last name: without it the string would end at the zero byte
    // and be just "a".
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
        auto saved = save_batch_template(*state_, name, "d", nullptr);
        ASSERT_FALSE(saved.ok()) << name;
        EXPECT_THAT(saved.error().message(), StartsWith("Failed to save template: Failed to write template to "));
        EXPECT_THAT(load_batch_template(*state_, name).error().message(),
                    StartsWith("Failed to load template: Failed to read template from "));
        // Deleting is refused for these names too, unlike deleting an ordinary name that has no
        // file, which succeeds.
        EXPECT_THAT(delete_batch_template(*state_, name).error().message(),
                    StartsWith("Failed to delete template: Failed to delete template at "));
    }
    // "../x" stays inside: its separator becomes "_".
    ASSERT_TRUE(save_batch_template(*state_, "../x", "d", nullptr).ok());
    EXPECT_TRUE(fs::exists(dir_ / ".._x.json"));
    // Removed by hand so that the comparison with the first listing shows whether a refused name
    // left anything behind.
    fs::remove(dir_ / ".._x.json");
    EXPECT_EQ(tree(), before);
}

TEST_F(Templates, SaveReplacesAndResets) {
    // A run count and a last run are set beforehand, so that their reset by the save is visible.
    stored("Web", 9, at("2024-01-01T00:00:00Z"));
    auto before = UtcDateTime::now();
    auto saved = save_batch_template(*state_, "Web", "new", nlohmann::json{{"format", "png"}});
    ASSERT_TRUE(saved.ok());
    auto loaded = load_batch_template(*state_, "Web");
    ASSERT_TRUE(loaded.ok());
    // Equality covers the creation time as well, so the answer must not be more precise than what
    // the file keeps.
    EXPECT_EQ(*loaded, *saved);
    EXPECT_EQ(loaded->run_count, 0u);
    EXPECT_FALSE(loaded->last_run);
    // Not strictly later: two readings of the clock may be equal.
    EXPECT_GE(loaded->created, before);
    EXPECT_EQ(loaded->description, "new");
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// Recording a run changes the stored template in place, while duplicating starts a new one that
// takes over only the description and the settings. In both cases the answer must equal what a
// later load finds.
TEST_F(Templates, RecordRunAndDuplicate) {
    auto original = stored("Web", 4);
    // Also the lower bound for the copy's creation time further down.
    auto before = UtcDateTime::now();
    auto run = record_template_run(*state_, "Web");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->run_count, 5u);
    ASSERT_TRUE(run->last_run);
    EXPECT_GE(*run->last_run, before);
    EXPECT_EQ(run->created, original.created);
    EXPECT_EQ(*load_batch_template(*state_, "Web"), *run);

    stored("Seven", 7, at("2024-01-01T00:00:00Z"));
    auto copy = duplicate_batch_template(*state_, "Seven", "Copy");
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->name, "Copy");
    EXPECT_EQ(copy->run_count, 0u);
    EXPECT_FALSE(copy->last_run);
    EXPECT_GE(copy->created, before);
    EXPECT_EQ(copy->description, "desc of Seven");
    EXPECT_EQ(copy->settings, (nlohmann::json{{"quality", 80}}));
    EXPECT_EQ(*load_batch_template(*state_, "Copy"), *copy);

    // Recording loads the template first, so an unknown name fails with the load command's text.
    // Duplicating puts its own prefix before the same cause.
    auto missing = record_template_run(*state_, "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to load template: Failed to read template from \"" + (dir_ / "nope.json").string() + "\"");
    auto dup_missing = duplicate_batch_template(*state_, "nope", "x");
    ASSERT_FALSE(dup_missing.ok());
    EXPECT_THAT(dup_missing.error().message(), StartsWith("Failed to duplicate template: Failed to read template from "));
}

// The file is chosen by the name in the template passed in, and nothing tells the command of an
// earlier name. A rename therefore takes an update and a delete of the old name.
TEST_F(Templates, UpdateUnderANewNameLeavesTheOld) {
    auto a = stored("A", 1);
    a.name = "B";
    ASSERT_TRUE(update_batch_template(*state_, a).ok());
    EXPECT_TRUE(fs::exists(dir_ / "A.json"));
    EXPECT_TRUE(fs::exists(dir_ / "B.json"));
    EXPECT_EQ(*load_batch_template(*state_, "B"), a);  // stored exactly as passed
}

TEST_F(Templates, ListSkipsAndReportsBadFiles) {
    stored("a", 1);
    // This file and c.txt hold a valid template, so only their extensions can keep them out of the
    // list: the match is on ".json" in lower case. If they were taken, the list would have three
    // entries.
    spit(dir_ / "b.JSON", slurp(dir_ / "a.json"));
    spit(dir_ / "c.txt", slurp(dir_ / "a.json"));
    spit(dir_ / "d.json", "not json");
    // Bytes that are not UTF-8 count as a failure to read, while readable text that is not JSON
    // counts as a failure to parse.
    spit(dir_ / "e.json", "\xff\xfe");
    std::string d_before = slurp(dir_ / "d.json");

    ::testing::internal::CaptureStderr();
    auto list = list_batch_templates(*state_);
    // Ends the capture before the first assertion, so that a failing one does not leave stderr
    // redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "a");
    EXPECT_THAT(err, HasSubstr("Failed to parse template \"" + (dir_ / "d.json").string() + "\": "));
    EXPECT_THAT(err, HasSubstr("Failed to read template \"" + (dir_ / "e.json").string() + "\": "));
    // A file that cannot be parsed is left as it was, neither deleted nor rewritten.
    EXPECT_EQ(slurp(dir_ / "d.json"), d_before);

    // The list passes over a bad file and still succeeds, but asking for that file by name is an
    // error.
    auto loaded = load_batch_template(*state_, "d");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Failed to load template: Failed to deserialize template");
}

TEST_F(Templates, DeletedFolder) {
    // Deleting what is not there succeeds, so a delete can be repeated.
    ASSERT_TRUE(delete_batch_template(*state_, "never-there").ok());
    stored("x", 0);
    ASSERT_TRUE(delete_batch_template(*state_, "x").ok());
    EXPECT_FALSE(fs::exists(dir_ / "x.json"));

    // The folder is made only when the manager is created. Once it is gone, the list is empty
    // without an error, but a save fails.
    fs::remove_all(dir_);
    auto list = list_batch_templates(*state_);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    auto saved = save_batch_template(*state_, "x", "", nullptr);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(),
              "Failed to save template: Failed to write template to \"" + (dir_ / "x.json").string() + "\"");
    EXPECT_FALSE(fs::exists(dir_));  // not re-created
}

TEST_F(Templates, PoisonedLockAnswersEveryCommand) {
    // The mark outlives the guard that set it, so each later lock attempt fails.
    state_->mutex().lock().value().poison();
    // The lock is taken before the name or the file is looked at: a missing template and an empty
    // name get this same text, without the command's usual prefix.
    const std::string want = "Lock error: poisoned lock: another task failed inside";
    EXPECT_EQ(save_batch_template(*state_, "a", "", nullptr).error().message(), want);
    EXPECT_EQ(load_batch_template(*state_, "a").error().message(), want);
    EXPECT_EQ(list_batch_templates(*state_).error().message(), want);
    EXPECT_EQ(delete_batch_template(*state_, "a").error().message(), want);
    EXPECT_EQ(update_batch_template(*state_, BatchJobTemplate{}).error().message(), want);
    EXPECT_EQ(duplicate_batch_template(*state_, "a", "b").error().message(), want);
    EXPECT_EQ(record_template_run(*state_, "a").error().message(), want);
}

TEST_F(Templates, DefaultStoreInThePerUserFolder) {
    const char* old = getenv("LOCALAPPDATA");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    auto state = TemplateManagerState::create_default();
    // Put back before any assertion, since a failing ASSERT would return and leave the variable
    // changed for later tests.
    if (old) setenv("LOCALAPPDATA", saved.c_str(), 1);
    else unsetenv("LOCALAPPDATA");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->mutex().lock().value()->folder(), root_ / "Tarnwick" / "batch_templates");
    EXPECT_TRUE(fs::is_directory(root_ / "Tarnwick" / "batch_templates"));

    // An ordinary file stands where a parent folder is needed, so creating the store below it must
    // fail.
    spit(root_ / "blocker", "x");
    auto bad = TemplateManager::create(root_ / "blocker" / "t");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "Failed to create storage directory: \"" + (root_ / "blocker" / "t").string() + "\"");
}
