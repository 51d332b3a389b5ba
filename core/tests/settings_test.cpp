/*
 * Checks how the settings are turned into JSON and back, and how they are found, read and replaced
 * on disk. The record tests work on text in memory: exact output, defaults for absent keys, and
 * exact error texts. The file tests use a fixture that points the per-user folder and the working
 * folder into a fresh temporary tree, then call load and save there. They capture stderr around
 * most of those calls, because the log lines show which path was taken. Environment variables and
 * the working folder belong to the whole process, so these tests can't share a process with others
 * running at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tarnwick/platform/files.hpp"
#include "tarnwick/settings/settings.hpp"
#include "file_test_util.hpp"

namespace fs = std::filesystem;
using tarnwick::TarnwickSettings;

namespace {

// The exact bytes a default record must serialise to: two-space indent, this key order, null for
// unset optionals, and whole floats with a decimal (10.0). The raw string starts at the brace and
// ends at the closing one, so there is no newline at either end. A changed default, a new key or a
// reordered field has to be changed here too.
const char* const kDefaultsText = R"({
  "thumbnail": {
    "size": 256,
    "crop_mode": "scale",
    "fill_color": null,
    "detect_objects": false,
    "focus_on": [],
    "confidence": 0.5,
    "require_focus": false
  },
  "watermark": {
    "enabled": false,
    "image_path": null,
    "position": "bottom-right",
    "opacity": 80,
    "scale": 20
  },
  "output": {
    "format": "webp",
    "quality": 80,
    "preserve_exif": false,
    "custom_output_dir": null,
    "use_custom_output_dir": false
  },
  "ai": {
    "enabled": false,
    "upscale_factor": null,
    "blur_background": false,
    "blur_strength": 10.0,
    "remove_background": false,
    "background_removal_threshold": null,
    "privacy_blur": false,
    "privacy_blur_strength": 10.0,
    "face_confidence": null,
    "smart_crop": false,
    "detection_confidence": 0.25,
    "detection_overlap_tolerance": 0.45,
    "detection_mirror_scan": false,
    "detection_large_image_scan": false
  },
  "jobs_dir": null,
  "target_cli_os": null,
  "has_seen_onboarding": false
})";

using twk_test::slurp;
using twk_test::write;

// A private per-user folder (LOCALAPPDATA) and working folder for one test.
class SettingsFile : public ::testing::Test {
protected:
    // Builds the tree under a unique folder, so runs don't see each other's files. Only the
    // working folder is created; the per-user folder and the settings file stay absent, which lets
    // each test choose the starting state.
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/twk-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        env.set("LOCALAPPDATA", (root / "local").string());
        // Taken before the working folder changes, since TearDown needs the original to go back
        // to.
        saved_cwd = fs::current_path();
        fs::create_directories(root / "cwd");
        fs::current_path(root / "cwd");
        user_file = root / "local" / "Tarnwick" / "settings.json";
    }
    // Leaves the temporary tree before deleting it. In the other order the process would be left
    // standing in a removed folder, and later relative paths and current_path calls would fail.
    void TearDown() override {
        fs::current_path(saved_cwd);
        fs::remove_all(root);
    }
    fs::path root, saved_cwd, user_file;
    twk_test::ScopedEnv env;
};

}  // namespace

// Compares the whole text rather than single keys, so a change in order, spacing or number format
// fails too. Parsing the result back then shows that the written form is also accepted as input.
TEST(SettingsRecord, DefaultsWrittenInKeyOrder) {
    auto text = tarnwick::settings_to_json(tarnwick::default_settings());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kDefaultsText);
    auto back = tarnwick::parse_settings_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, tarnwick::default_settings());
}

// An absent key is not an error at the top level or inside a section. The expected values come
// from both default_settings() and a default-constructed record, so the two have to agree.
TEST(SettingsRecord, MissingKeysTakeNewInstallationValues) {
    auto empty = tarnwick::parse_settings_json("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, tarnwick::default_settings());

    auto flag = tarnwick::parse_settings_json(R"({"has_seen_onboarding": true})");
    TarnwickSettings expected;
    expected.has_seen_onboarding = true;
    EXPECT_EQ(*flag, expected);

    // A section given in part keeps the defaults for its other keys: opacity stays 80 and scale 20
    // instead of dropping to zero.
    auto wm = tarnwick::parse_settings_json(R"({"watermark": {"enabled": true}})");
    EXPECT_TRUE(wm->watermark.enabled);
    EXPECT_EQ(wm->watermark.position, "bottom-right");
    EXPECT_EQ(wm->watermark.opacity, 80);
    EXPECT_EQ(wm->watermark.scale, 20);

    // Unknown keys are skipped at the top level and inside a section, even when their value is a
    // nested array. The whole number 12 is accepted for a float, and position and crop_mode keep
    // strings that name no known choice, so parsing does not validate them.
    auto mixed = tarnwick::parse_settings_json(
        R"({"locale":"de-DE","max_threads":4,"ai":{"blur_strength":12,"extra":[1,{"x":2}]},"jobs_dir":null,)"
        R"("watermark":{"position":"nowhere"},"thumbnail":{"crop_mode":"anything","focus_on":["cat"]},)"
        R"("output":{"custom_output_dir":"/srv/out"}})");
    ASSERT_TRUE(mixed.ok()) << mixed.error().full();
    EXPECT_EQ(mixed->ai.blur_strength, 12.0f);
    EXPECT_FALSE(mixed->jobs_dir);
    EXPECT_EQ(mixed->watermark.position, "nowhere");
    EXPECT_EQ(mixed->thumbnail.crop_mode, "anything");
    EXPECT_EQ(mixed->thumbnail.focus_on, std::vector<std::string>{"cat"});
    EXPECT_EQ(mixed->output.custom_output_dir, fs::path("/srv/out"));
}

// One bad value rejects the whole record instead of falling back to a default for that key. The
// texts are compared in full, including the column, which is where the offending token ends: in
// the first case 300 occupies columns 22 to 24, so the error says 24. For the duplicate key it is
// the closing quote of the second "quality", column 32.
TEST(SettingsRecord, BadValuesFailTheWholeRead) {
    struct Case { const char* text; const char* error; };
    // The array given for "ai" is read by position in key order: true, 1 and false fill enabled,
    // upscale_factor and blur_background, so "x" lands on blur_strength and the error asks for an
    // f32.
    const Case cases[] = {
        {R"({"output":{"quality":300}})", "invalid value: integer `300`, expected u8 at line 1 column 24"},
        {R"({"output":{"quality":80.0}})", "invalid type: floating point `80.0`, expected u8 at line 1 column 25"},
        {R"({"watermark":{"opacity":-1}})", "invalid value: integer `-1`, expected u8 at line 1 column 26"},
        {R"({"thumbnail":null})", "invalid type: null, expected struct ThumbnailSettings at line 1 column 17"},
        {R"({"ai":[true,1,false,"x"]})", "invalid type: string \"x\", expected f32 at line 1 column 23"},
        {R"({"watermark":"x"})", "invalid type: string \"x\", expected struct WatermarkSettings at line 1 column 16"},
        {R"({"output":{"quality":1,"quality":2}})", "duplicate field `quality` at line 1 column 32"},
        {R"({"has_seen_onboarding":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"("x")", "invalid type: string \"x\", expected struct TarnwickSettings at line 1 column 3"},
        {R"({} {})", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = tarnwick::parse_settings_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().full(), c.error) << c.text;
    }
}

// A record may also be a JSON array whose elements fill the fields in order. The single element
// here goes to thumbnail, the first field, and the sections after it keep their defaults.
// Reordering the fields would therefore change what such input means.
TEST(SettingsRecord, ArrayFormTakesDefaultsForMissingTail) {
    auto r = tarnwick::parse_settings_json(R"([{"size":64}])");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->thumbnail.size, 64u);
    EXPECT_EQ(r->ai, tarnwick::AiSettings{});
}

// Uses values that differ from the defaults, so a field forgotten by the writer or the reader
// shows up in the final comparison. The brace lists fill members by position and have to follow
// the declaration order of each section.
TEST(SettingsRecord, RoundTripsEveryField) {
    TarnwickSettings s;
    s.thumbnail = {512, "smart", "FF00aa", true, {"person", "dog"}, 0.3f, true};
    // Opacity 255 and scale 0 are the two ends of the u8 range. The backslashes in the path must
    // be escaped in the JSON, as the search below expects.
    s.watermark = {true, fs::path("C:\\marks\\logo.png"), "TopLeft", 255, 0};
    s.output = {"png", 100, true, fs::path("/out dir/\"q\""), true};
    s.ai.enabled = true;
    s.ai.upscale_factor = 4;
    s.ai.background_removal_threshold = 0.1f;
    // Small enough to be written with an exponent. This float and 0.3333333f must come back bit
    // for bit equal, so the writer has to print enough digits.
    s.ai.face_confidence = 1e-7f;
    s.ai.detection_overlap_tolerance = 0.3333333f;
    s.jobs_dir = fs::path("/jobs");
    s.target_cli_os = "linux";
    s.has_seen_onboarding = true;
    auto text = tarnwick::settings_to_json(s);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("image_path": "C:\\marks\\logo.png")"), std::string::npos);
    EXPECT_NE(text->find(R"("face_confidence": 1e-7)"), std::string::npos);
    auto back = tarnwick::parse_settings_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, s);
}

// Loads twice, since a first load that saved its defaults would make the second one take another
// path. The log is compared whole, so the missing local file must leave no line of its own.
TEST_F(SettingsFile, NoFileAnywhereGivesDefaultsAndWritesNothing) {
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStderr();
        auto s = tarnwick::load_settings();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, tarnwick::default_settings());
        EXPECT_EQ(err, "[Settings] Checking for settings at: " + user_file.string() + "\n"
                       "[Settings] Settings file does not exist at default location\n"
                       "[Settings] No settings file found - creating new installation defaults\n");
        EXPECT_FALSE(fs::exists(user_file));
    }
}

// The fallback name is relative and resolves against the working folder, which SetUp has moved
// into the test tree.
TEST_F(SettingsFile, LocalFileIsTheFallback) {
    write(root / "cwd" / "tarnwick-settings.json", R"({"has_seen_onboarding":true})");
    testing::internal::CaptureStderr();
    auto s = tarnwick::load_settings();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_TRUE(s->has_seen_onboarding);
    // Searches for a part of the log, because the lines about the missing per-user file come
    // before it.
    EXPECT_NE(err.find("[Settings] Found local settings file, loading...\n"
                       "[Settings] Reading settings from: tarnwick-settings.json\n"
                       "[Settings] Loaded settings - has_seen_onboarding = true\n"),
              std::string::npos);

    // Without any per-user folder only the local file is tried.
    unsetenv("LOCALAPPDATA");
    // HOME and XDG_DATA_HOME are cleared as well, so that no other per-user folder can be derived.
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once the variable is removed.
    const char* home = std::getenv("HOME");
    std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    testing::internal::CaptureStderr();
    auto t = tarnwick::load_settings();
    const std::string err2 = testing::internal::GetCapturedStderr();
    // Put back before the first ASSERT, which returns from the test on failure and would leave
    // later tests without HOME.
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->has_seen_onboarding);
    EXPECT_EQ(err2.find("Checking for settings"), std::string::npos);
}

// A per-user file that exists but can't be used is an error, even though a valid local file is
// waiting. Falling back would hide the damage behind other settings.
TEST_F(SettingsFile, BadUserFileFailsWithoutFallingBack) {
    write(root / "cwd" / "tarnwick-settings.json", "{}");
    struct Case { std::string content; bool is_dir; std::string message; std::string cause; };
    // Two kinds of failure are told apart. Bytes that are not UTF-8 and a folder in the file's
    // place fail the read; text that decodes but is not a valid record fails the parse. A byte
    // order mark is valid UTF-8, so it passes the read and is rejected by the parser at column 1.
    const Case cases[] = {
        {"{\"output\": ", false, "Failed to parse settings file: ", "EOF while parsing a value at line 1 column 11"},
        {"\xEF\xBB\xBF{}", false, "Failed to parse settings file: ", "expected value at line 1 column 1"},
        {R"({"ai":{},"ai":{}})", false, "Failed to parse settings file: ", "duplicate field `ai` at line 1 column 13"},
        {R"({"output":{"format":1}})", false, "Failed to parse settings file: ",
         "invalid type: integer `1`, expected a string at line 1 column 21"},
        {"{\"target_cli_os\":\"\xff\"}", false, "Failed to read settings file: ", "stream did not contain valid UTF-8"},
        {"", true, "Failed to read settings file: ", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, whether file or folder; create_directories would
        // fail on a leftover regular file.
        fs::remove_all(user_file);
        if (c.is_dir) {
            fs::create_directories(user_file);
        } else {
            write(user_file, c.content);
        }
        testing::internal::CaptureStderr();
        auto s = tarnwick::load_settings();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s.ok()) << c.content;
        EXPECT_EQ(s.error().message(), c.message + user_file.string());
        EXPECT_EQ(s.error().causes(), std::vector<std::string>{c.cause});
        EXPECT_NE(err.find("[Settings] Found settings file, loading..."), std::string::npos);
        // No mention of the local file in the log shows that the fallback was not even tried.
        EXPECT_EQ(err.find("local settings"), std::string::npos);
        if (!c.is_dir) {
            EXPECT_EQ(slurp(user_file), c.content) << "a load never rewrites the file";
        }
    }
}

// A settings file that is a named pipe, a device or far too large fails the read at once
// with the usual text instead of blocking or filling memory.
TEST_F(SettingsFile, OnlyARegularFileOfASettingsSizeIsRead) {
    struct Case {
        std::string kind;
        std::string cause_start;
    };
    const Case cases[] = {
        {"pipe", "Not a regular file: "},
        {"device", "Not a regular file: "},
        {"large", "File too large: "},
    };
    for (const Case& c : cases) {
        // remove_all deletes a symbolic link itself and not what it points to, so clearing up
        // after the device case leaves /dev/null alone.
        fs::remove_all(user_file);
        fs::create_directories(user_file.parent_path());
        if (c.kind == "pipe") {
            // Opening a pipe for reading with no writer normally blocks, so a loader without the
            // file type check would hang here instead of failing.
            ASSERT_EQ(::mkfifo(user_file.c_str(), 0600), 0);
        } else if (c.kind == "device") {
            // A link puts a device at this path without the privileges that creating a device node
            // needs.
            fs::create_symlink("/dev/null", user_file);
        } else {
            // One byte over the cap, the smallest size that must be refused. The stream is a
            // temporary, so it is flushed and closed at the end of this statement, before the load
            // looks at the file.
            std::ofstream(user_file, std::ios::binary) << std::string(tarnwick::kStateFileCap + 1, ' ');
        }
        testing::internal::CaptureStderr();
        auto s = tarnwick::load_settings();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s.ok()) << c.kind;
        // The read message matters here: a file of blanks that was read in full would fail as a
        // parse error instead.
        EXPECT_EQ(s.error().message(), "Failed to read settings file: " + user_file.string());
        ASSERT_EQ(s.error().causes().size(), 1u);
        EXPECT_TRUE(s.error().causes()[0].starts_with(c.cause_start)) << s.error().causes()[0];
    }
}

// Covers a save into a folder that does not exist yet. The full log fixes the order of the steps:
// create the parent, serialise, write, report success.
TEST_F(SettingsFile, SaveIsAtomicAndReadsBack) {
    TarnwickSettings s;
    s.has_seen_onboarding = true;
    s.output.quality = 95;
    testing::internal::CaptureStderr();
    auto st = tarnwick::save_settings(s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().full();

    const std::string text = slurp(user_file);
    const fs::path dir = user_file.parent_path();
    EXPECT_EQ(err, "[Settings] Saving settings to: " + user_file.string() + "\n"
                   "[Settings] has_seen_onboarding = true\n"
                   "[Settings] save_to called for: " + user_file.string() + "\n"
                   "[Settings] Ensuring parent directory exists: " + dir.string() + "\n"
                   "[Settings] Serializing settings to JSON...\n"
                   "[Settings] Writing " + std::to_string(text.size()) + " bytes atomically to: " + user_file.string() + "\n"
                   "[Settings] Settings saved successfully to: " + user_file.string() + "\n");
    EXPECT_EQ(fs::file_size(user_file), text.size());
    // The temporary file sits beside the target and must be gone once it has been renamed into
    // place.
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    EXPECT_NE(text.back(), '\n');
    // The first byte must not start a byte order mark, since the loader rejects one and the saved
    // file could not be read again.
    EXPECT_NE(text.substr(0, 1), "\xEF");

    testing::internal::CaptureStderr();
    auto back = tarnwick::load_settings();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
}

// The record has no place for unknown keys, so loading loses them and the next save writes only
// known ones. The known value 70 has to survive that trip.
TEST_F(SettingsFile, UnknownKeysAreDroppedOnTheNextSave) {
    write(user_file, R"({"locale":"fr-FR","output":{"quality":70}})");
    testing::internal::CaptureStderr();
    auto s = tarnwick::load_settings();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(tarnwick::save_settings(*s).ok());
    testing::internal::GetCapturedStderr();
    const std::string text = slurp(user_file);
    EXPECT_EQ(text.find("locale"), std::string::npos);
    EXPECT_NE(text.find("\"quality\": 70"), std::string::npos);
}

// A link left under the temporary name would, if simply opened for writing, send the new settings
// into the file it points to. The victim's content shows that the link was removed and a fresh
// file made.
TEST_F(SettingsFile, StaleTempLinkIsReplacedNotFollowed) {
    const fs::path victim = root / "victim.txt";
    write(victim, "precious");
    const fs::path target = root / "elsewhere" / "settings.json";
    fs::create_directories(target.parent_path());
    fs::create_symlink(victim, target.parent_path() / "settings.json.tmp");
    testing::internal::CaptureStderr();
    auto st = tarnwick::save_settings_to(tarnwick::default_settings(), target);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(target), kDefaultsText);
    // symlink_status looks at the name itself and does not follow a link, so even a link left
    // behind would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.parent_path() / "settings.json.tmp")));
}

// Makes the save fail at three different steps: writing the temporary file, creating the parent
// folder, and the rename. Each step has its own message, naming the path that step was working on.
TEST_F(SettingsFile, FailedSaveLeavesTheOldFileWhole) {
    write(user_file, R"({"has_seen_onboarding":true})");
    // The temporary name is taken by a folder with content: the write fails before any rename.
    write(user_file.parent_path() / "settings.json.tmp" / "x", "x");
    testing::internal::CaptureStderr();
    auto st = tarnwick::save_settings(tarnwick::default_settings());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "Failed to write temp settings file: " + (user_file.parent_path() / "settings.json.tmp").string());
    // The old file says true while the defaults being saved say false, so any overwrite would show
    // here.
    EXPECT_EQ(slurp(user_file), R"({"has_seen_onboarding":true})");

    // A parent that cannot be created.
    write(root / "file", "x");
    testing::internal::CaptureStderr();
    auto st2 = tarnwick::save_settings_to(tarnwick::default_settings(), root / "file" / "settings.json");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st2.ok());
    EXPECT_EQ(st2.error().message(), "Failed to create config directory: " + (root / "file").string());

    // A target that is a non-empty folder cannot be replaced.
    write(root / "dirtarget" / "settings.json" / "keep", "k");
    testing::internal::CaptureStderr();
    auto st3 = tarnwick::save_settings_to(tarnwick::default_settings(), root / "dirtarget" / "settings.json");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st3.ok());
    EXPECT_EQ(st3.error().message(), "Failed to rename temp file to: " + (root / "dirtarget" / "settings.json").string());
    // The failed rename must leave the folder and its content as they were.
    EXPECT_EQ(slurp(root / "dirtarget" / "settings.json" / "keep"), "k");
}

// JSON has no way to write infinity, so serialising fails. That has to happen before anything
// reaches the target, hence the check that no settings file appeared.
TEST_F(SettingsFile, RefusesToSaveWhatCannotBeReadBack) {
    TarnwickSettings s;
    s.ai.blur_strength = std::numeric_limits<float>::infinity();
    testing::internal::CaptureStderr();
    auto st = tarnwick::save_settings(s);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to serialize settings");
    EXPECT_FALSE(fs::exists(user_file));
}

// Unlike a load, a save does not turn to the working folder when no per-user folder can be found;
// it fails.
TEST_F(SettingsFile, SaveWithoutAFolderFails) {
    unsetenv("LOCALAPPDATA");
    const char* home = std::getenv("HOME");
    std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    auto st = tarnwick::save_settings(tarnwick::default_settings());
    // Restored ahead of the assertions for the same reason as in the fallback test: a failing
    // ASSERT leaves the function at once.
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "Failed to determine config directory");
}
