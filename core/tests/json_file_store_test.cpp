/*
 * Drives one JsonFileStore through create, save, load, list and remove in a scratch folder, using
 * a small record type and a configuration with its own messages. The steps build on each other:
 * the note saved first is the one listed later and finally removed. Distinct message texts let
 * each check tell which operation and stage reported a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_test_util.hpp"
#include "image_test_util.hpp"
#include "tarnwick/jobs/json_file_store.hpp"
#include "tarnwick/record/describe.hpp"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;

struct Note {
    std::string title;
    std::uint32_t pages = 0;
    bool operator==(const Note&) const = default;
};
// The order of these calls is also the key order expected in the saved text.
void tarnwick_describe(rec::Fields<Note>& f) {
    f.name("Note");
    f.required("title", &Note::title);
    f.required("pages", &Note::pages);
}

JsonFileStoreConfig note_config() {
    JsonFileStoreConfig c;
    // Upper-case names share the lower-case file; "~" maps onto "..", which must be refused.
    c.stem = [](std::string_view name) {
        std::string out(name);
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char. "Shop" becomes "shop" and "~~" becomes "..".
        for (char& ch : out) ch = ch == '~' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    };
    c.invalid_name = "Bad note name {}";
    c.create_failed = "Cannot make {}";
    c.read_failed = "Cannot read note {}";
    c.parse_failed = "Cannot parse note";
    c.serialize_failed = "Cannot serialize note";
    c.write_failed = "Cannot write note {}";
    c.delete_failed = "Cannot delete note {}";
    return c;
}

TEST(JsonFileStore, OneConfigurationEndToEnd) {
    testutil::Scratch scratch;
    // Neither level exists yet, so create has to make both.
    const fs::path folder = scratch / "notes" / "deeper";
    auto store = JsonFileStore<Note>::create(folder, note_config());
    ASSERT_TRUE(store.ok()) << store.error().full();
    ASSERT_TRUE(fs::is_directory(folder));

    const Note note{"Shopping", 3};
    auto saved = store->save("Shop", note);
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(*saved, folder / "shop.json");
    EXPECT_EQ(twk_test::slurp(*saved), "{\n  \"title\": \"Shopping\",\n  \"pages\": 3\n}");
    auto loaded = store->load("SHOP");
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ(*loaded, note);

    // A name whose stem is no plain file name is refused under the operation's message.
    for (const char* bad : {"~~", "", "a/b"}) {
        SCOPED_TRACE(bad);
        auto refused = store->load(bad);
        ASSERT_FALSE(refused.ok());
        // The last cause quotes the name as the caller gave it, not the stem: "~~" is reported,
        // not "..".
        EXPECT_EQ(refused.error().chain().back(), std::string("Bad note name ") + quote_string(bad));
        EXPECT_FALSE(store->save(bad, note).ok());
        EXPECT_FALSE(store->remove(bad).ok());
    }

    // Listing keeps what it can take and says which file failed at which stage.
    twk_test::write(folder / "broken.json", "{\"title\": 1}");
    // A folder with a .json name is still taken as a candidate and fails at the read stage,
    // whereas other.txt is passed over without an error.
    fs::create_directory(folder / "folder.json");
    twk_test::write(folder / "other.txt", "{}");
    auto listing = store->list();
    ASSERT_TRUE(listing.ok()) << listing.error().full();
    ASSERT_EQ(listing->records, std::vector<Note>{note});
    ASSERT_EQ(listing->errors.size(), 2u);
    // The errors are told apart by file name, so the test does not depend on listing order.
    for (const JsonFileError& e : listing->errors) {
        if (e.path.filename() == "broken.json") {
            EXPECT_EQ(e.stage, JsonFileError::Stage::Parse);
            EXPECT_EQ(store->message_for(e), "Cannot parse note");
        } else {
            EXPECT_EQ(e.path.filename(), "folder.json");
            EXPECT_EQ(e.stage, JsonFileError::Stage::Read);
            EXPECT_EQ(store->message_for(e), "Cannot read note " + quote_path(e.path));
        }
    }

    auto removed = store->remove("shop");
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    // Removing a missing record is a success with the value false; loading one, below, is an
    // error.
    removed = store->remove("shop");
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(store->load("shop").error().message(), "Cannot read note " + quote_path(folder / "shop.json"));
}

}  // namespace
}  // namespace tarnwick
