/*
 * Checks that saved window geometry survives a write and a read, that a missing file counts as
 * nothing saved while a damaged one is an error, and that a restored size is held within limits.
 * The file tests share a fixture that gives each of them its own path in a fresh temporary
 * directory. The size test needs no file and calls the clamping function directly.
 */
#include "plugins/window_state.hpp"

#include "file_test_util.hpp"

#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::desktop {
namespace {

struct WindowStateTest : ::testing::Test {
    TempDir dir = std::move(TempDir::create("window-state-test-").value());
    // Must stay declared after `dir`: members are initialised in declaration order, and this one
    // reads the directory's path.
    std::filesystem::path file = dir.path() / "user" / kWindowStateFileName;
};

TEST_F(WindowStateTest, GeometryRoundTripsThroughTheFile) {
    WindowStates states;
    // The two entries carry opposite flags, so each flag is written once as true and once as
    // false; the negative x checks that positions stay signed.
    states["main"] = WindowGeometry{1200, 700, -20, 35, true, true, false, false};
    states["other"] = WindowGeometry{640, 520, 0, 0, false, false, true, true};
    ASSERT_TRUE(write_window_states(file, states).ok());
    auto back = read_window_states(file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), states);
    // Parsing the text separately pins the key names, which a reader and writer sharing the same
    // mistake would not reveal.
    auto tree = nlohmann::json::parse(twk_test::slurp(file));
    EXPECT_EQ(tree["main"]["x"], -20);
    EXPECT_EQ(tree["main"]["maximized"], true);
}

TEST_F(WindowStateTest, AMissingFileIsNoSavedState) {
    auto states = read_window_states(file);
    ASSERT_TRUE(states.ok());
    EXPECT_TRUE(states.value().empty());
}

TEST_F(WindowStateTest, OnlyTheSizeIsRequiredBesidesThePosition) {
    twk_test::write(file, R"({"main": {"width": 900, "height": 600, "x": 5, "y": 6}})");
    auto states = read_window_states(file);
    ASSERT_TRUE(states.ok()) << states.error().message();
    // The four flags are absent from the text, so they take their defaults: false, true, true,
    // false.
    EXPECT_EQ(states.value().at("main"), (WindowGeometry{900, 600, 5, 6, false, true, true, false}));
}

TEST_F(WindowStateTest, DamagedFilesAreErrorsNamingTheFile) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"main": {"width": -5, "height": 600, "x": 0, "y": 0}})", "window `main`"},
        {R"({"main": {"width": "wide", "height": 600, "x": 0, "y": 0}})", "window `main`"},
        {R"({"main": {"width": 800, "x": 0, "y": 0}})", "height"},
        {R"({"main": 3})", "window `main`"},
    };
    // Each message has to carry both the file's path and the particular reason. The width of -5
    // must be refused, not wrapped into a huge unsigned size.
    for (const auto& c : cases) {
        twk_test::write(file, c.text);
        auto states = read_window_states(file);
        ASSERT_FALSE(states.ok()) << c.text;
        const std::string& msg = states.error().message();
        EXPECT_NE(msg.find("Failed to read " + file.string()), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << c.text << " -> " << msg;
    }
}

TEST(WindowStateRestore, SizesAreKeptWithinTheMinimumAndASaneMaximum) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    } cases[] = {
        {1400, 820, 1400, 820},
        {300, 200, 600, 500},
        {600, 499, 600, 500},
        {100000, 900, kMaxRestoredSide, 900},
    };
    // A size of 300 by 200 is raised to 600 by 500, and 600 by 499 changes only in height, which
    // shows that each side is limited by itself. The position 7, 8 has to pass through untouched.
    for (const auto& c : cases) {
        WindowGeometry g{c.w, c.h, 7, 8, false, true, true, false};
        WindowGeometry r = restorable(g, 600, 500);
        EXPECT_EQ(r.width, c.want_w) << c.w;
        EXPECT_EQ(r.height, c.want_h) << c.h;
        EXPECT_EQ(r.x, 7);
        EXPECT_EQ(r.y, 8);
    }
}

}  // namespace
}  // namespace tarnwick::desktop
