/*
 * Checks the session log from text formatting up to file creation and sharing through an
 * environment variable. Init either adopts the path already in that variable or creates a file in
 * the logs folder, writes its header and publishes the path; later appends go to the published
 * path. Because the environment and the published state belong to the whole process, tests that
 * touch them use a fixture that resets both around each test. Lower-level creation and append
 * functions are also called directly, to control the time or the name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "file_test_util.hpp"
#include "session_log_fixture.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

using twk_test::slurp;

// Advances by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class SessionLogTest : public twk_test::SessionLogFolderTest {};

}  // namespace

TEST(SessionLogFormat, TimesNamesHeaderAndLines) {
    // 2026-01-05 13:03:22.123 UTC
    Clock::time_point t = Clock::from_time_t(1767618202) + std::chrono::milliseconds(123);
    EXPECT_EQ(format_utc_millis(t), "2026-01-05T13:03:22.123Z");
    EXPECT_EQ(format_utc_millis(Clock::from_time_t(1767618202) + std::chrono::microseconds(999)),
              "2026-01-05T13:03:22.000Z");  // truncated, not rounded
    // The file name uses dashes in the time part and drops the milliseconds, so two runs within
    // one second produce the same base name.
    EXPECT_EQ(session_log_file_name(t), "Tarnwick_2026-01-05_13-03-22.log");
    EXPECT_EQ(session_log_line(t, "hello"), "2026-01-05T13:03:22.123Z [INFO] hello\n");
    // The message is written as it stands and a newline is always added, so text that already ends
    // in one leaves a blank line.
    EXPECT_EQ(session_log_line(t, "a\nb\n"), "2026-01-05T13:03:22.123Z [INFO] a\nb\n\n");

    const std::string rule(40, '=');
    std::string header = session_log_header(t);
    // The start time in the header is local, so its digits depend on the machine. Only the total
    // length is compared here, with the sample date standing for its fixed width of 19 characters.
    ASSERT_EQ(header.size(), rule.size() * 2 + std::string("\nTarnwick Session Log\nStarted: 2026-01-05 13:03:22\n\n\n").size());
    // 71 is the 40-character rule plus 31 characters up to the date; the 43 below is a newline,
    // the second rule and two newlines.
    EXPECT_EQ(header.substr(0, 71), rule + "\nTarnwick Session Log\nStarted: ");
    EXPECT_EQ(header.substr(header.size() - 43), "\n" + rule + "\n\n");
}

// The header shows local time while the file name stays in UTC. With TZ two hours ahead, 13:03:22
// UTC must read 15:03:22 in the header and remain 13-03-22 in the name.
TEST(SessionLogFormat, StartedLineUsesLocalTime) {
    const char* tz = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable; afterwards tz is only tested for null.
    std::string saved = tz ? tz : "";
    ::setenv("TZ", "UTC-2", 1);  // two hours ahead of UTC (POSIX sign convention)
    ::tzset();
    Clock::time_point t = Clock::from_time_t(1767618202);
    std::string header = session_log_header(t);
    if (tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_NE(header.find("Started: 2026-01-05 15:03:22\n"), std::string::npos) << header;
    EXPECT_EQ(session_log_file_name(t), "Tarnwick_2026-01-05_13-03-22.log");
}

TEST_F(SessionLogTest, InitCreatesOneFileWithHeaderAndPublishesIt) {
    EXPECT_EQ(logs_dir(), logs());
    auto p = init_session_log();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->parent_path(), logs());
    EXPECT_EQ(p->filename().string().rfind("Tarnwick_", 0), 0u);
    EXPECT_EQ(p->extension(), ".log");
    std::string text = slurp(*p);
    EXPECT_EQ(text.rfind(std::string(40, '=') + "\nTarnwick Session Log\nStarted: ", 0), 0u);
    // Five newlines make up a bare header: after the first rule, the title, the start line and the
    // second rule, plus one blank line.
    EXPECT_EQ(count(text, "\n"), 5u);
    ASSERT_NE(std::getenv(kSessionLogEnv), nullptr);
    EXPECT_EQ(std::string(std::getenv(kSessionLogEnv)), p->string());
    EXPECT_EQ(session_log_path(), p);

    // Later calls return the same file and write no second header.
    EXPECT_EQ(init_session_log(), p);
    append_session_log("AI: first");
    append_session_log("AI: second");
    text = slurp(*p);
    EXPECT_EQ(count(text, "Tarnwick Session Log"), 1u);
    // The first double newline is the end of the header, so everything after it is log lines.
    auto lines_start = text.find("\n\n") + 2;
    std::string body = text.substr(lines_start);
    ASSERT_EQ(count(body, "\n"), 2u);
    // A timestamp takes 24 characters, from index 0 to the Z at index 23, so the level tag begins
    // at 24.
    EXPECT_EQ(body.substr(24, 17), " [INFO] AI: first");
    EXPECT_EQ(body[10], 'T');
    EXPECT_EQ(body[23], 'Z');
    EXPECT_EQ(log_files().size(), 1u);
}

// No init call comes first: eight threads race to append, and the first use must create the file
// exactly once. Each thread writes only its own slot of the results, which needs no lock, and the
// slots are read after all threads have joined.
TEST_F(SessionLogTest, ConcurrentFirstUseCreatesOneFile) {
    std::vector<std::thread> threads;
    std::vector<std::optional<fs::path>> got(8);
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            append_session_log(fmt::format("line {}", i));
            got[i] = session_log_path();
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(log_files().size(), 1u);
    for (const auto& g : got) EXPECT_EQ(g, log_files()[0]);
    std::string text = slurp(log_files()[0]);
    EXPECT_EQ(count(text, "Tarnwick Session Log"), 1u);
    // Matching from the tag through the newline shows that no line was lost, doubled or broken up
    // by another thread.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(count(text, fmt::format(" [INFO] line {}\n", i)), 1u);
}

TEST_F(SessionLogTest, InheritedVariableIsUsedAsItStands) {
    fs::path given = dir_->path() / "elsewhere" / "deeper" / "run.log";
    ::setenv(kSessionLogEnv, given.c_str(), 1);
    EXPECT_EQ(init_session_log(), given);
    EXPECT_FALSE(fs::exists(given));           // nothing created by init
    EXPECT_FALSE(fs::exists(logs()));
    append_session_log("hello");               // the append creates folder and file, no header
    std::string text = slurp(given);
    // 24 characters of timestamp, 8 for " [INFO] ", 5 for "hello" and the newline: 38 in all,
    // which leaves no room for a header.
    EXPECT_EQ(text.size(), 24u + 8u + 5u + 1u);
    EXPECT_EQ(text.substr(24), " [INFO] hello\n");
}

TEST_F(SessionLogTest, EmptyOrNonUtf8VariableCountsAsUnset) {
    // The byte 0xff never occurs in valid UTF-8, so the second value cannot be taken as a path.
    for (const char* value : {"", "/tmp/bad\xff.log"}) {
        // Resetting before setenv keeps the path published in the first round from carrying over
        // into the second.
        detail::reset_session_log_for_tests();
        ::setenv(kSessionLogEnv, value, 1);
        auto p = init_session_log();
        ASSERT_TRUE(p.has_value());
        // Only the folder is compared, since both rounds can fall in the same second and then get
        // different file names.
        EXPECT_EQ(p->parent_path(), logs());
        EXPECT_EQ(std::string(std::getenv(kSessionLogEnv)), p->string());
    }
}

// With no base folder to build on, logging turns itself off: init returns nothing, the append
// drops its text quietly, and no path is published for others to inherit.
TEST_F(SessionLogTest, NoPerUserFolderMeansNoLogAndNoFailure) {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(logs_dir().has_value());
    EXPECT_FALSE(init_session_log().has_value());
    append_session_log("dropped");
    EXPECT_EQ(std::getenv(kSessionLogEnv), nullptr);
    EXPECT_FALSE(fs::exists(dir_->path() / "Tarnwick"));
}

// Runs started in the same second each get a file of their own, with one header, and the
// earlier run's file is left as it was.
TEST_F(SessionLogTest, SameSecondRunsGetFilesOfTheirOwn) {
    fs::create_directories(logs());
    Clock::time_point t = Clock::from_time_t(1767618202);
    const fs::path first = logs() / session_log_file_name(t);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next file is created.
    std::ofstream(first) << "earlier run line\n";
    const std::string header_start = std::string(40, '=') + "\nTarnwick Session Log\n";

    const fs::path second = detail::create_session_log_file(logs(), t);
    const fs::path third = detail::create_session_log_file(logs(), t);
    EXPECT_EQ(slurp(first), "earlier run line\n");
    // Numbering starts at 2, because the unsuffixed name counts as the first.
    EXPECT_EQ(second, logs() / "Tarnwick_2026-01-05_13-03-22_2.log");
    EXPECT_EQ(third, logs() / "Tarnwick_2026-01-05_13-03-22_3.log");
    for (const fs::path& p : {second, third}) {
        const std::string text = slurp(p);
        EXPECT_EQ(text.rfind(header_start, 0), 0u) << p;
        EXPECT_EQ(count(text, "Tarnwick Session Log"), 1u) << p;
    }

    // A link planted at the next name is not written through.
    const fs::path victim = dir_->path() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, logs() / "Tarnwick_2026-01-05_13-03-22_4.log");
    // The link at _4 counts as a taken name like any ordinary file, so creation moves on to _5 and
    // the link's target keeps its text.
    EXPECT_EQ(detail::create_session_log_file(logs(), t), logs() / "Tarnwick_2026-01-05_13-03-22_5.log");
    EXPECT_EQ(slurp(victim), "keep");
}

TEST_F(SessionLogTest, AppendEmitsAnInfoRecordFirst) {
    std::vector<std::string> seen;
    // The sink holds a reference to the local vector, so it has to be cleared before the test can
    // return, including through the assertion that follows.
    log::set_sink(log::Channel::Record, log::Level::Info,
                  [&](log::Level level, std::string_view target, const std::string& m) {
                      seen.push_back(fmt::format("{}|{}|{}", log::level_name(level), target, m));
                  });
    append_session_log("AI: Upscale tile 1/4");
    // This call writes to the file only, which is why the sink sees one record while the file
    // gains two lines.
    write_session_log_line("AI: no record for this one");
    log::clear_sink(log::Channel::Record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "INFO|tarnwick_core::performance|AI: Upscale tile 1/4");
    std::string text = slurp(*session_log_path());
    EXPECT_EQ(count(text, " [INFO] AI: Upscale tile 1/4\n"), 1u);
    EXPECT_EQ(count(text, " [INFO] AI: no record for this one\n"), 1u);
}

TEST_F(SessionLogTest, PublishedPathWinsOverLaterInit) {
    fs::path mine = dir_->path() / "desktop.log";
    publish_session_log(mine);
    EXPECT_EQ(std::string(std::getenv(kSessionLogEnv)), mine.string());
    EXPECT_EQ(init_session_log(), mine);
    append_session_log("x");
    EXPECT_TRUE(fs::exists(mine));
    // The published file lies outside the logs folder, and that folder's listing comes back empty
    // even if the folder does not exist.
    EXPECT_TRUE(log_files().empty());
}

TEST_F(SessionLogTest, ExclusiveCreationHandsTheNameItTookToTheHeader) {
    fs::create_directories(logs());
    std::ofstream(logs() / "Run_1.log") << "taken\n";
    // The header is a callback because the final name is known only after creation succeeds:
    // Run_1.log is taken, so the text must name Run_1_2.log.
    auto header = [](const std::string& name) { return "Log file: " + name + "\n"; };
    const fs::path made = create_log_file_exclusively(logs(), "Run_1.log", header);
    EXPECT_EQ(made, logs() / "Run_1_2.log");
    EXPECT_EQ(slurp(made), "Log file: Run_1_2.log\n");
    EXPECT_TRUE(append_to_log_file(made, "one line\n"));
    EXPECT_EQ(slurp(made), "Log file: Run_1_2.log\none line\n");
    // This append does not create missing folders, unlike append_session_log; it reports failure
    // through its return value.
    EXPECT_FALSE(append_to_log_file(dir_->path() / "no-such-folder" / "x.log", "lost\n"));
}
