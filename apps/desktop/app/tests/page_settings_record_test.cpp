// The front end reads the stored settings, replaces its own keys and writes the whole record
// back. Its share of the record is listed, with the JSON kinds it writes, in the front end's
// settings-keys.json (its own test checks the list against what the page writes). Here the
// back end's writer and reader are held to the same list.

#include "records/app_settings.hpp"

#include "tarnwick/record/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

json page_keys() {
    std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/apps/desktop/ui/src/lib/settings-keys.json");
    EXPECT_TRUE(in.good()) << "settings-keys.json not found";
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

json::json_pointer pointer(const std::string& dotted) {
    std::string p = "/" + dotted;
    for (auto& c : p)
        if (c == '.') c = '/';
    return json::json_pointer(p);
}

bool kind_allowed(const json& value, const std::string& kinds) {
    const std::string kind = value.is_null()     ? "null"
                             : value.is_boolean() ? "boolean"
                             : value.is_number()  ? "number"
                             : value.is_string()  ? "string"
                                                  : "other";
    return ("|" + kinds + "|").find("|" + kind + "|") != std::string::npos;
}

// A value of the first kind the page may write there, different from the default.
json sample_of(const std::string& kinds, const json& current) {
    if (kinds.rfind("number", 0) == 0) return current.is_number_integer() || current.is_null() ? json(4) : json(0.75);
    if (kinds.rfind("boolean", 0) == 0) return !current.get<bool>();
    return json("de-DE");
}

json written_default() {
    tarnwick::desktop::AppSettings defaults;
    defaults.max_threads = 3;
    auto text = tarnwick::rec::write_json(defaults);
    EXPECT_TRUE(text.ok());
    return json::parse(text.ok() ? *text : std::string("{}"));
}

TEST(PageSettingsRecord, WriterHasEveryPageKeyWithAKindThePageWrites) {
    const json record = written_default();
    const json keys = page_keys();
    for (const auto& [path, kinds] : keys.items()) {
        ASSERT_TRUE(record.contains(pointer(path))) << path << " missing in " << record.dump();
        EXPECT_TRUE(kind_allowed(record.at(pointer(path)), kinds.get<std::string>()))
            << path << " is written as " << record.at(pointer(path)).dump() << ", the page writes " << kinds;
    }
}

TEST(PageSettingsRecord, ReaderTakesBackWhatThePageWrites) {
    // Every page key changed at once, the rest of the record as the back end wrote it.
    json page_written = written_default();
    const json keys = page_keys();
    for (const auto& [path, kinds] : keys.items()) {
        const std::string k = kinds.get<std::string>();
        json& slot = page_written.at(pointer(path));
        slot = sample_of(k, slot);
    }
    // The optional values the page writes as null when a control is off or empty.
    for (const char* path : {"output.custom_output_dir", "ai.face_confidence"}) page_written[pointer(path)] = nullptr;

    auto read = tarnwick::desktop::AppSettings::from_channel(page_written);
    ASSERT_TRUE(read.ok()) << read.error().message() << "\n" << page_written.dump();
    auto text = tarnwick::rec::write_json(*read);
    ASSERT_TRUE(text.ok());
    const json back = json::parse(*text);
    for (const auto& [path, kinds] : keys.items()) {
        const json& want = page_written.at(pointer(path));
        const json& got = back.at(pointer(path));
        if (want.is_number_float())
            EXPECT_NEAR(got.get<double>(), want.get<double>(), 1e-6) << path;
        else
            EXPECT_EQ(got, want) << path;
    }
}

}  // namespace
