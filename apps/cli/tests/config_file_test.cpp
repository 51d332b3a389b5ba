// From a configuration file's path to its record: the extension rule, the reading step and
// the texts that wrap each failure; and the desktop program's saved job files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config_file.hpp"

namespace tarnwick::cli::config {
namespace {

namespace fs = std::filesystem;

// Runs the configuration loaders on real files in a private temporary folder and checks which step
// of a load fails and with what text. Tests on this fixture write a small file and hand its path
// to a loader; the extension-rule and saved-job tests touch no disk and stand outside it. Errors
// are examined at several depths: message() gives the outer text, chain() the outer text followed
// by its cause, and full() is searched where only a fragment is pinned.
class ConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and only
        // afterwards does tmpl hold the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a loader opens it. Binary mode keeps the bytes as given, including the
        // raw 0xFF of a later test.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

TEST(ConfigFormat, ExtensionRule) {
    struct Case {
        const char* path;
        // Empty means the path must be refused; message is compared only then.
        std::optional<ConfigFormat> format;
        const char* message;
    };
    // What follows the last dot of the last path component decides, with exact case:
    // dir.json/settings.yml is YAML, while Toml is refused and quoted as typed. A name that starts
    // with its only dot, has no dot or ends in one yields an empty extension, so the message stops
    // after the colon.
    for (const Case& c : std::vector<Case>{
             {"settings.yaml", ConfigFormat::Yaml, ""},
             {"dir.json/settings.yml", ConfigFormat::Yaml, ""},
             {"a.b.json", ConfigFormat::Json, ""},
             {"jobs.toml", ConfigFormat::Toml, ""},
             {"settings.YAML", std::nullopt, "Unsupported config file format: YAML"},
             {"settings.Toml", std::nullopt, "Unsupported config file format: Toml"},
             {"jobs.txt", std::nullopt, "Unsupported config file format: txt"},
             {"notes", std::nullopt, "Unsupported config file format: "},
             {".yaml", std::nullopt, "Unsupported config file format: "},
             {"jobs.", std::nullopt, "Unsupported config file format: "},
         }) {
        SCOPED_TRACE(c.path);
        auto r = config_format_of(c.path);
        if (c.format) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.format);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    EXPECT_EQ(config_format_label(ConfigFormat::Toml), "TOML");
}

TEST_F(ConfigFiles, BatchConfigFlow) {
    auto ok = load_batch_config(write("b.yml", "target_format: png\nquality: 90\n"));
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->target_format, "png");
    EXPECT_EQ(ok->quality, 90);

    // No existence test: a missing file fails at the reading step, whatever its name.
    auto missing = load_batch_config(dir_ / "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to read config file");
    EXPECT_FALSE(missing.error().causes().empty());

    // The folder's own name has no extension, yet the read error comes out, so reading precedes
    // the extension rule here.
    EXPECT_EQ(load_batch_config(dir_).error().message(), "Failed to read config file");
    EXPECT_EQ(load_batch_config(write("b.YAML", "target_format: png\nquality: 90\n")).error().message(),
              "Unsupported config file format: YAML");

    auto bad = load_batch_config(write("b.json", R"({"target_format": "png", "quality": 1} x)"));
    ASSERT_FALSE(bad.ok());
    // The column is counted from 1: the closing brace is character 38, a space follows, and the
    // stray x is character 40.
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"Failed to parse JSON config", "trailing characters at line 1 column 40"}));
}

TEST_F(ConfigFiles, JobsConfigFlow) {
    const std::string job_yaml =
        "jobs:\n  - id: a\n    name: A\n    input_directory: in\n    output_directory: out\n"
        "    settings: {target_format: webp, quality: 80}\n    filters: {extensions: [jpg]}\n";
    auto ok = load_jobs_config(write("jobs.yaml", job_yaml));
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    ASSERT_EQ(ok->jobs.size(), 1u);
    EXPECT_EQ(ok->jobs[0].settings.target_format, "webp");

    // The path as the user wrote it.
    EXPECT_EQ(load_jobs_config("no-such-folder/missing.yaml").error().message(),
              "Config file does not exist: no-such-folder/missing.yaml");
    // A folder passes the existence test and then fails at reading.
    EXPECT_EQ(load_jobs_config(dir_).error().message(), "Failed to read jobs config file");
    EXPECT_EQ(load_jobs_config(write("notes", job_yaml)).error().message(), "Unsupported config file format: ");
    // The byte 0xFF cannot occur in UTF-8, and it is refused as a read failure, not as a YAML one.
    EXPECT_EQ(load_jobs_config(write("bad.yaml", "jobs: [\xff]\n")).error().message(), "Failed to read jobs config file");

    auto no_jobs = load_jobs_config(write("j.json", R"({"x": 1})"));
    ASSERT_FALSE(no_jobs.ok());
    // A missing key is known only once the object ends, hence column 8, the closing brace.
    EXPECT_EQ(no_jobs.error().chain(),
              (std::vector<std::string>{"Failed to parse JSON config", "missing field `jobs` at line 1 column 8"}));
    auto empty_toml = load_jobs_config(write("j.toml", ""));
    ASSERT_FALSE(empty_toml.ok());
    EXPECT_EQ(empty_toml.error().message(), "Failed to parse TOML config");
    EXPECT_NE(empty_toml.error().full().find("missing field `jobs`"), std::string::npos);
    auto twice = load_jobs_config(write("t.toml", "jobs = []\njobs = []\n"));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "Failed to parse TOML config");
    EXPECT_NE(twice.error().full().find("duplicate key `jobs` in document root"), std::string::npos);
    auto empty_list = load_jobs_config(write("e.yml", "jobs: []\n"));
    ASSERT_TRUE(empty_list.ok());
    EXPECT_TRUE(empty_list->jobs.empty());
}

TEST(SavedJobFile, Reader) {
    const std::string job = R"({
  "id": "1", "name": "n", "input_directory": "in", "output_directory": "out",
  "settings": {"target_format": "webp", "quality": 80, "max_width": null, "max_height": null,
               "preserve_exif": false, "auto_rotate": true, "overwrite_existing": false},
  "filters": {"extensions": ["jpg"], "include_subdirectories": false, "min_file_size_kb": null,
              "max_file_size_kb": null},
  "created_at": "2026-01-01T00:00:00Z", "last_modified": "2026-01-01T00:00:00Z", "extra": [1]
})";
    // Trailing blank lines and the unknown key extra are both accepted.
    auto r = parse_batch_job_json(job + "\n\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->name, "n");
    auto message = [](const std::string& text) {
        auto x = parse_batch_job_json(text);
        return x.ok() ? std::string("read") : x.error().message();
    };
    EXPECT_EQ(message(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(message(job + " {}").substr(0, 19), "trailing characters");
    std::string no_last = job;
    // Cuts out the whole member with its leading comma. The comma before extra remains, so the
    // text is still valid JSON and only the key is missing.
    no_last.replace(no_last.find(", \"last_modified\""), std::string(", \"last_modified\": \"2026-01-01T00:00:00Z\"").size(), "");
    // 29 characters cover the message up to its closing backtick and drop the position.
    EXPECT_EQ(message(no_last).substr(0, 29), "missing field `last_modified`");
}

}  // namespace
}  // namespace tarnwick::cli::config
