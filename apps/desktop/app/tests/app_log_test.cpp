/*
 * Tests the desktop logger against real files in a per-user folder and against an event handle
 * that records what the page would get. Most tests create a Logger, give it a session file with
 * session_log_init, a handle with init, or both, then log and compare the file's lines with the
 * recorded events. The file's path is also published in an environment variable, through which
 * session_trace finds it without the logger. The last tests cover pruning: which names count as
 * session logs, and which of them stay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/app_log.hpp"
#include "file_test_util.hpp"
#include "session_log_fixture.hpp"
#include "tarnwick/base/version.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::HasSubstr;
using twk_test::slurp;

namespace {

struct Event {
    std::string name;
    std::string payload;
};

// Collects the events a logger sends, from any thread.
struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;
    // The returned handle points back at this Recorder, which must therefore outlive any logging
    // through it.
    AppHandle handle() {
        return [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mutex);
            events.push_back({std::string(name), std::move(payload)});
        };
    }
};

// A closing newline adds no extra entry, but a blank line counts: the session header ends in
// "\n\n" and so gives six lines, the sixth empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A fresh per-user folder for each test; nothing published by an earlier test.
class AppLogTest : public twk_test::SessionLogFolderTest {};

// A matching stamp is 24 characters long, as in "2026-01-05T13:03:22.123Z"; the level filter test
// cuts lines at that offset.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

}  // namespace

// The desktop's own session file: its name and six-line header (local time), which differ
// from the core's.
TEST(AppLogFormat, SessionFileNameAndHeader) {
    twk_test::ScopedEnv env{"TZ"};
    env.set("TZ", "UTC-2");  // two hours ahead of UTC (POSIX sign convention)
    ::tzset();
    const auto t = std::chrono::system_clock::from_time_t(1767618202);  // 2026-01-05 13:03:22 UTC
    // The name is built from local time, so 13:03:22 UTC must show as 15-03-22. The header gets an
    // unrelated file name to prove that it repeats the name it is given and does not derive one
    // from the time.
    const std::string name = format_session_file_name(t);
    const std::string header = format_session_header(t, "Tarnwick_x_2.log");
    // Both strings are already made, so the zone can be put back before the checks. The C library
    // keeps the zone it last read, hence the second tzset.
    env.set("TZ", std::nullopt);
    ::tzset();
    EXPECT_EQ(name, "Tarnwick_2026-01-05_15-03-22.log");
    const std::string rule(38, '=');
    EXPECT_EQ(header, rule + "\nTarnwick " + std::string(version()) +
                          " - Session started\nTimestamp: 2026-01-05 15:03:22\nLog file: Tarnwick_x_2.log\n" + rule +
                          "\n\n");
}

// Creating the file once per logger, with the name it was created under in its header, and
// publishing it so that the core's writers append to it too.
TEST_F(AppLogTest, SessionFileIsCreatedOnceAndPublished) {
    Logger logger(log::Level::Info);
    session_log_init(logger.session_file());
    // Had this call made a second file, the count below would be 2; had it written the header
    // again, the file would have more than six lines.
    session_log_init(logger.session_file());  // a second call changes nothing

    const auto files = log_files();
    ASSERT_EQ(files.size(), 1u);
    const fs::path file = files[0];
    EXPECT_EQ(logger.session_file_path(), file);
    const char* published = std::getenv(kSessionLogEnv);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(fs::path(published), file);

    const auto lines = lines_of(slurp(file));
    // Entries 0 and 4 are the rules, 2 is the timestamp and 5 is the blank line, which leaves 1
    // and 3 to compare with known text.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "Tarnwick " + std::string(version()) + " - Session started");
    EXPECT_EQ(lines[3], "Log file: " + file.filename().string());
}

TEST_F(AppLogTest, LevelFilterFileLinesAndEvents) {
    Logger logger(log::Level::Warn);
    session_log_init(logger.session_file());
    Recorder recorder;
    logger.init(recorder.handle());
    const fs::path file = *logger.session_file_path();
    const std::string prefix = "[Tarnwick " + std::string(version()) + "] ";
    // The console line goes out as a record of the process's log.
    struct Record {
        log::Level level;
        std::string target, message;
    };
    std::vector<Record> records;
    // The sink accepts everything from Trace up, so a missing record can only be due to the
    // logger's own Warn threshold.
    log::set_sink(log::Channel::Record, log::Level::Trace,
                  [&records](log::Level level, std::string_view target, const std::string& message) {
                      records.push_back({level, std::string(target), message});
                  });
    // The sink refers to the local `records`. This guard is declared after it and so is destroyed
    // first, even when a failed ASSERT leaves the test early.
    struct ClearSink {
        ~ClearSink() { log::clear_sink(log::Channel::Record); }
    } clear_sink;

    // The first two cases lie below Warn and must leave no mark anywhere. The last has an empty
    // message, so its line ends with the prefix and its trailing space; it also shows that Fatal
    // is sent to the process's log as Error while the file and the event still say fatal.
    const struct {
        log::Level level;
        std::string message;
        std::optional<std::string> context;
        bool passes;
        std::string file_tail;  // what the line says after the stamp
        std::string level_name;
        log::Level record_level;
    } cases[] = {
        {log::Level::Info, "dropped", std::nullopt, false, "", "", log::Level::Info},
        {log::Level::Debug, "dropped too", std::string("ctx"), false, "", "", log::Level::Debug},
        {log::Level::Warn, "careful", std::nullopt, true, " [WARN] " + prefix + "careful", "warn", log::Level::Warn},
        {log::Level::Error, "boom", std::string("batch 3"), true, " [ERROR] " + prefix + "boom | batch 3", "error",
         log::Level::Error},
        {log::Level::Fatal, "", std::nullopt, true, " [FATAL] " + prefix, "fatal", log::Level::Error},
    };
    // Counts the passing cases so far. One number serves for both events and records, since each
    // passing line must produce exactly one of each.
    size_t expected_events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const size_t lines_before = lines_of(slurp(file)).size();
        if (c.context) logger.log(c.level, c.message, *c.context);
        else logger.log(c.level, c.message);
        const auto lines = lines_of(slurp(file));
        if (!c.passes) {
            EXPECT_EQ(lines.size(), lines_before);
            EXPECT_EQ(recorder.events.size(), expected_events);
            EXPECT_EQ(records.size(), expected_events);
            continue;
        }
        // One console record per line.
        ASSERT_EQ(records.size(), expected_events + 1);
        EXPECT_EQ(records.back().level, c.record_level);
        EXPECT_EQ(records.back().target, "tarnwick_desktop");
        // The console record leaves the context out: for "boom" only the file line ends in " |
        // batch 3".
        EXPECT_EQ(records.back().message, prefix + c.message);
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(kStamp + ".*"))) << lines.back();
        // Dropping the 24 characters of the stamp leaves the part of the line that does not depend
        // on the clock.
        EXPECT_EQ(lines.back().substr(24), c.file_tail);

        // The counter moves up here, after the record check above used the old value plus one. For
        // "careful" it goes from 0 to 1, and a dropped case would compare with it unchanged.
        ASSERT_EQ(recorder.events.size(), ++expected_events);
        const Event& e = recorder.events.back();
        EXPECT_EQ(e.name, "log-entry");
        // ordered_json keeps the keys as written; the default json type sorts them, which would
        // hide a wrong order from the check below.
        const auto payload = nlohmann::ordered_json::parse(e.payload);
        std::vector<std::string> keys;
        for (const auto& [k, v] : payload.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "context"}));
        EXPECT_TRUE(std::regex_match(payload["timestamp"].get<std::string>(),
                                     std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3})")));
        EXPECT_EQ(payload["level"], c.level_name);
        EXPECT_EQ(payload["message"], prefix + c.message);
        // A call without context must still send the key, with the value null.
        if (c.context) EXPECT_EQ(payload["context"], *c.context);
        else EXPECT_TRUE(payload["context"].is_null());
    }
}

TEST_F(AppLogTest, LinesBeforeTheFileOrTheHandleGoOnlyWhereTheyCan) {
    Logger logger(log::Level::Trace);
    Recorder recorder;
    // The line is not held back for later either: the checks below find it neither in the file nor
    // among the events.
    logger.log(log::Level::Info, "before anything");  // no file yet, no handle: goes nowhere
    EXPECT_TRUE(log_files().empty());

    session_log_init(logger.session_file());
    logger.log(log::Level::Info, "file only");
    EXPECT_THAT(slurp(*logger.session_file_path()), HasSubstr("file only"));
    EXPECT_THAT(slurp(*logger.session_file_path()), ::testing::Not(HasSubstr("before anything")));
    EXPECT_TRUE(recorder.events.empty());

    logger.init(recorder.handle());
    logger.log(log::Level::Info, "both");
    // ASSERT, not EXPECT, because the next line indexes the list and must not run when it is
    // empty.
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_THAT(recorder.events[0].payload, HasSubstr("both"));

    // After detach the window's channel is no longer used; the file still is.
    logger.detach();
    logger.log(log::Level::Info, "after detach");
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_THAT(slurp(*logger.session_file_path()), HasSubstr("after detach"));
}

TEST_F(AppLogTest, NoPerUserFolderMeansNoFileButEventsStillFlow) {
    // With all three variables unset the logger has nothing to derive a logs folder from.
    env_.set("LOCALAPPDATA", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    Logger logger(log::Level::Info);
    Recorder recorder;
    logger.init(recorder.handle());  // finds no logs folder: nothing created, nothing published
    EXPECT_FALSE(logger.session_file_path());
    EXPECT_EQ(std::getenv(kSessionLogEnv), nullptr);
    logger.log(log::Level::Warn, "still sent");
    ASSERT_EQ(recorder.events.size(), 1u);
    session_trace("goes nowhere");  // no published file: nothing to append to, no failure
}

TEST_F(AppLogTest, LinesFromManyThreadsStayWhole) {
    Logger logger(log::Level::Info);
    session_log_init(logger.session_file());
    const fs::path file = *logger.session_file_path();
    // 8 threads of 200 lines make 1600 lines, and with the header 1606. Odd numbers go through the
    // logger and even ones through session_trace, 100 of each per thread, so two independent
    // writers compete for one file.
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    logger.log(log::Level::Info, fmt::format("thread {} line {}", t, i), "ctx");
                else session_trace(fmt::format("trace {} {}", t, i));  // outside the logger's lock
            }
        });
    // Every writer must have finished before the file is read, or the count would be short.
    for (auto& th : threads) th.join();

    const auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 6u + kThreads * kLines);
    // A line torn or mixed with another matches neither pattern in full. The order of lines is
    // left open, as the threads may interleave in any way.
    const std::regex logger_line(kStamp + R"( \[INFO\] \[Tarnwick [^\]]+\] thread \d+ line \d+ \| ctx)");
    const std::regex trace_line(kStamp + R"( \[TRACE\] trace \d+ \d+)");
    // Starts after the six header lines, which fit neither pattern.
    for (size_t i = 6; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], logger_line) || std::regex_match(lines[i], trace_line)) << lines[i];
}

TEST_F(AppLogTest, TraceLinesNeedAPublishedFile) {
    session_trace("nowhere");  // unset: nothing, no file
    env_.set(kSessionLogEnv, std::string());
    session_trace("nowhere either");  // empty: the same
    EXPECT_TRUE(log_files().empty());

    // No logger is involved here: the variable alone decides where the line goes. The file gets
    // that one line and no session header.
    const fs::path file = dir_->path() / "given.log";
    env_.set(kSessionLogEnv, file.string());
    session_trace("PANIC: it broke");
    const auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"( \[TRACE\] PANIC: it broke)"))) << lines[0];
}

TEST_F(AppLogTest, PruningKeepsTheThreeNewestSessionLogsOnly) {
    const fs::path dir = logs();
    fs::create_directories(dir);
    auto make = [&](const std::string& name, int age_minutes) {
        twk_test::write(dir / name, "x");
        // The time is set after the write, because writing would move it to the present. Without
        // set ages the files would be nearly equally old and the choice among them unclear.
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
    };
    make("Tarnwick_2026-01-01_10-00-00.log", 50);  // oldest: deleted
    make("Tarnwick_2026-01-01_11-00-00.log", 40);  // deleted
    make("Tarnwick_2026-01-01_12-00-00.log", 30);
    make("Tarnwick_2026-01-01_13-00-00.log", 20);
    make("Tarnwick_2026-01-01_14-00-00_2.log", 10);
    make("Tarnwick_notes.txt", 100);  // not a log
    make("other.log", 100);           // not ours
    make("Tarnwick_a.LOG", 100);      // the extension test is case-sensitive
    // At five hours this folder is older than every file here, so it would be the first to go if
    // folders were counted.
    fs::create_directories(dir / "Tarnwick_old.log");  // a folder
    fs::last_write_time(dir / "Tarnwick_old.log", fs::file_time_type::clock::now() - std::chrono::hours(5));

    prune_session_logs();

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // A directory lists its entries in no fixed order, so the names are sorted before comparing.
    // The order is by byte, which puts "other.log" after every name with a capital T.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Tarnwick_2026-01-01_12-00-00.log", "Tarnwick_2026-01-01_13-00-00.log",
                                              "Tarnwick_2026-01-01_14-00-00_2.log", "Tarnwick_a.LOG",
                                              "Tarnwick_notes.txt", "Tarnwick_old.log", "other.log"}));

    prune_session_logs();  // three or fewer: nothing more goes
    // Nine entries were made and two deleted; the seven left are three session logs and four
    // entries that pruning does not count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);
}

TEST_F(AppLogTest, PruningKeepsListingOrderAmongEqualTimes) {
    const fs::path dir = logs();
    fs::create_directories(dir);
    // Taken once, outside the loop, so that all five files get exactly the same time and age
    // cannot decide between them.
    const auto when = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const char* name : {"Tarnwick_a.log", "Tarnwick_b.log", "Tarnwick_c.log", "Tarnwick_d.log", "Tarnwick_e.log"}) {
        twk_test::write(dir / name, "x");
        fs::last_write_time(dir / name, when);
    }
    // The listing is read after the last write and before pruning, so that it shows the order that
    // pruning is expected to meet.
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(dir)) listing.push_back(e.path().filename().string());

    prune_session_logs_in(dir);

    // With equal times the first three listed must stay and the last two go, which holds only if
    // the sort by time leaves ties in their listing order.
    for (size_t i = 0; i < listing.size(); ++i)
        EXPECT_EQ(fs::exists(dir / listing[i]), i < 3) << listing[i] << " at listing position " << i;
}

TEST_F(AppLogTest, SessionLogFileMatch) {
    const fs::path dir = dir_->path() / "match";
    fs::create_directories(dir / "Tarnwick_dir.log");
    twk_test::write(dir / "real.log", "x");
    // The target's own name would not match, so this case shows that the link's name is judged
    // while the file type is that of its target.
    fs::create_symlink(dir / "real.log", dir / "Tarnwick_link.log");
    // The target does not exist, so there is no regular file behind the name and the entry must
    // not match.
    fs::create_symlink(dir / "missing.log", dir / "Tarnwick_dangling.log");
    for (const char* name : {"Tarnwick_1.log", "Tarnwick_.log", "Tarnwick_x.log.bak", "tarnwick_1.log", "Tarnwick_1.Log"})
        twk_test::write(dir / name, "x");

    // "Tarnwick_.log" shows that nothing is needed between prefix and extension. The last three
    // entries fail on the name alone: a further extension, a small first letter and a capital in
    // ".Log".
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"Tarnwick_1.log", true},      {"Tarnwick_.log", true},         {"Tarnwick_link.log", true},
        {"Tarnwick_dangling.log", false}, {"Tarnwick_dir.log", false}, {"Tarnwick_x.log.bak", false},
        {"tarnwick_1.log", false},     {"Tarnwick_1.Log", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_session_log_file(fs::directory_entry(dir / c.name)), c.matches) << c.name;
}
