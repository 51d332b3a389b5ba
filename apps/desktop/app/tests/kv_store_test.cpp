/*
 * These tests pin down a key-value store kept in one JSON file. Values set in memory reach the
 * disk only through save(), and a new store on the same path reads them back. The other cases
 * cover a store with no changes, a file that cannot be read as a store, and numbers JSON has no
 * form for.
 */
#include "plugins/kv_store.hpp"

#include "file_test_util.hpp"

#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::desktop {
namespace {

struct KvStoreTest : ::testing::Test {
    TempDir dir = std::move(TempDir::create("kv-store-test-").value());
    // Nothing here creates "sub", so a test can tell whether save() makes the folder itself.
    std::filesystem::path file = dir.path() / "sub" / kKvStoreFileName;
};

TEST_F(KvStoreTest, ValuesSurviveASaveAndAreReadBackByTheNextStore) {
    {
        KvStore store(file);
        ASSERT_TRUE(store.set("theme", "dark").ok());
        ASSERT_TRUE(store.set("recent", nlohmann::json::array({"/a.png", "/b.jpg"})).ok());
        ASSERT_TRUE(store.set("zoom", 1.25).ok());
        ASSERT_TRUE(store.set("gone", true).ok());
        EXPECT_EQ(store.remove("gone").value(), true);
        EXPECT_EQ(store.remove("never-there").value(), false);
        ASSERT_TRUE(store.save().ok());  // creates the missing folder
    }
    KvStore again(file);
    EXPECT_EQ(again.get("theme").value(), nlohmann::json("dark"));
    EXPECT_EQ(again.get("recent").value(), nlohmann::json::array({"/a.png", "/b.jpg"}));
    EXPECT_EQ(again.get("zoom").value(), nlohmann::json(1.25));
    EXPECT_FALSE(again.get("gone").value().has_value());
    // The keys come back in sorted order, not in the order they were set, and the removed key
    // leaves no trace.
    EXPECT_EQ(again.keys().value(), (std::vector<std::string>{"recent", "theme", "zoom"}));

    ASSERT_TRUE(again.clear().ok());
    ASSERT_TRUE(again.save().ok());
    // A cleared store is saved as an empty object; the file is not deleted.
    EXPECT_EQ(nlohmann::json::parse(twk_test::slurp(file)), nlohmann::json::object());
}

TEST_F(KvStoreTest, AStoreWithoutChangesWritesNothing) {
    KvStore store(file);
    EXPECT_FALSE(store.get("anything").value().has_value());
    ASSERT_TRUE(store.save().ok());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(KvStoreTest, ADamagedFileIsReportedAndNeverOverwritten) {
    // The first text is not JSON at all. The other two are valid JSON but not an object, and must
    // fail in the same way.
    for (const std::string damaged : {"{not json", "[1, 2]", "\"text\""}) {
        twk_test::write(file, damaged);
        KvStore store(file);
        auto got = store.get("theme");
        ASSERT_FALSE(got.ok()) << damaged;
        EXPECT_NE(got.error().message().find("Failed to read store"), std::string::npos) << got.error().message();
        // If set() worked here, a later save() could replace the user's damaged file with a store
        // holding just this one key.
        EXPECT_FALSE(store.set("theme", "dark").ok()) << damaged;
        EXPECT_FALSE(store.save().ok()) << damaged;
        EXPECT_EQ(twk_test::slurp(file), damaged);
    }
}

TEST_F(KvStoreTest, NumbersThatJsonCannotHoldAreRefused) {
    KvStore store(file);
    // The JSON library would write NaN as null, so the value would be lost silently if set()
    // accepted it.
    auto nan = store.set("x", std::numeric_limits<double>::quiet_NaN());
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().message(), "Store values cannot hold NaN or infinite numbers");
    // The infinity sits inside an array, so looking at the top-level value alone is not enough.
    EXPECT_FALSE(store.set("y", nlohmann::json::array({1.0, std::numeric_limits<double>::infinity()})).ok());
    EXPECT_TRUE(store.keys().value().empty());
}

}  // namespace
}  // namespace tarnwick::desktop
