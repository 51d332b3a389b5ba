/*
 * These tests follow the minimum log level from the text of log_config.json into a Logger, and
 * from set_log_level back to the file. They also follow messages sent by the page into the session
 * file and, with a test backend, out again as "log-entry" events. Tests that read the session file
 * call session_log_init first, and those that send page lines then connect the logger with
 * route_app_log. The session log and the route outlive a single Logger, so the fixture resets
 * both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "logging/app_log.hpp"
#include "backend_fixture.hpp"
#include "file_test_util.hpp"
#include "logging/log_config.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::HasSubstr;
using ::testing::Not;
using twk_test::slurp;

namespace {

// Points the per-user folder at a fresh temporary directory, so that no test reads or changes the
// real settings of whoever runs it. dir_ is optional because it is filled in SetUp, where a failed
// creation can be asserted.
class LogConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = TempDir::create("twk-logcfg-");
        ASSERT_TRUE(d.ok());
        dir_.emplace(std::move(*d));
        env_.set("LOCALAPPDATA", dir_->path().string());
        // A value inherited from the shell that runs the tests must not influence them.
        env_.set(kSessionLogEnv, std::nullopt);
        tarnwick::detail::reset_session_log_for_tests();
    }
    void TearDown() override {
        // The test's Logger is a local of the test body and is already destroyed at this point, so
        // the route to it must not carry over into the next test.
        unroute_app_log();
        tarnwick::detail::reset_session_log_for_tests();
    }

    fs::path user_dir() const { return dir_->path() / "Tarnwick"; }
    fs::path config_file() const { return user_dir() / "log_config.json"; }

    twk_test::ScopedEnv env_{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", kSessionLogEnv};
    std::optional<TempDir> dir_;
};

const char* kInvalid = "Invalid log level: {}. Valid levels are: trace, debug, info, warn, error, fatal";

}  // namespace

TEST(LogConfigText, ReadingIsExactAndFallsBackToInfo) {
    // Only an exact lower-case name under "min_level" counts. Wrong case, a leading space, a
    // number, another key, an array, plain text and an empty file all give Info, and none of them
    // is reported as an error.
    const struct {
        const char* text;
        log::Level level;
    } cases[] = {
        {R"({"min_level": "trace"})", log::Level::Trace},
        {R"({"min_level": "fatal", "other": [1, 2]})", log::Level::Fatal},
        {"{\n  \"min_level\": \"debug\"\n}", log::Level::Debug},
        {R"({"min_level": "DEBUG"})", log::Level::Info},  // the file is read case-sensitively
        {R"({"min_level": " warn"})", log::Level::Info},
        {R"({"min_level": 3})", log::Level::Info},
        {R"({"level": "warn"})", log::Level::Info},
        {R"(["warn"])", log::Level::Info},
        {"min_level = warn", log::Level::Info},
        {"", log::Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_config(c.text), c.level) << c.text;
}

TEST(LogConfigText, WrittenAsThreePrettyLines) {
    EXPECT_EQ(log_config_text(log::Level::Debug), "{\n  \"min_level\": \"debug\"\n}");
    // Each level must survive being written and read again, so a new level needs a name that both
    // directions know.
    for (log::Level level : enum_values<log::Level>()) EXPECT_EQ(parse_log_config(log_config_text(level)), level);
}

TEST_F(LogConfigTest, NewLoggerReadsTheSavedLevelAndCreatesTheFolder) {
    // Each temporary Logger reads the file when it is constructed, which is why the second one
    // below sees the level saved in between.
    EXPECT_EQ(Logger().min_level(), log::Level::Info);  // no file
    EXPECT_TRUE(fs::is_directory(user_dir()));
    EXPECT_FALSE(fs::exists(config_file()));  // never written at start-up

    twk_test::write(config_file(), R"({"min_level": "error"})");
    EXPECT_EQ(Logger().min_level(), log::Level::Error);
}

TEST_F(LogConfigTest, SetLogLevelParsesSavesAndAnnounces) {
    const struct {
        const char* given;
        std::optional<log::Level> set;  // none: refused
        // The announcement is an Info line judged by the new minimum: after "DEBUG" it passes,
        // after "warn" it is dropped.
        bool announced;               // "Log level changed to: ..." passes the new minimum
    } cases[] = {
        {"DEBUG", log::Level::Debug, true}, {"warn", log::Level::Warn, false}, {"Verbose", std::nullopt, false},
        {" info", std::nullopt, false},     {"info ", std::nullopt, false},    {"ERROR", log::Level::Error, false},
        {"Trace", log::Level::Trace, true}, {"", std::nullopt, false},
    };
    // One logger serves all cases, so each starts from the level the previous one left. "Verbose"
    // follows "warn", for example, and must leave both the logger and the file at warn.
    Logger logger(log::Level::Info);
    session_log_init(logger.session_file());
    const fs::path file = *logger.session_file_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const log::Level before = logger.min_level();
        const std::string saved_before = fs::exists(config_file()) ? slurp(config_file()) : "";
        // The session file grows from case to case. Its length before the call is used below to
        // cut out just the text this call added.
        const std::string log_before = slurp(file);

        const Status status = set_log_level(logger, c.given);
        if (!c.set) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().message(), fmt::format(fmt::runtime(kInvalid), c.given));
            EXPECT_EQ(logger.min_level(), before);
            // An empty string stands for a file that does not exist, so this also fails if a
            // refused level creates one.
            EXPECT_EQ(fs::exists(config_file()) ? slurp(config_file()) : "", saved_before);
            continue;
        }
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(logger.min_level(), *c.set);
        EXPECT_EQ(get_log_level(logger), enum_name(*c.set));
        EXPECT_EQ(slurp(config_file()), log_config_text(*c.set));
        const std::string added = slurp(file).substr(log_before.size());
        const std::string announcement = "Log level changed to: " + std::string(log::level_name(*c.set)) + "\n";
        // For "DEBUG" the added text must contain "Log level changed to: DEBUG". In the other
        // accepted cases nothing at all may be added, not even a different line.
        if (c.announced) EXPECT_THAT(added, HasSubstr(announcement));
        else EXPECT_EQ(added, "");
    }
}

TEST_F(LogConfigTest, SettingTheCurrentLevelStillWritesTheFile) {
    Logger logger(log::Level::Info);
    // The level is Info already, yet the call must not be skipped as a no-op: without the write
    // there would be no file to read on the next line.
    ASSERT_TRUE(set_log_level(logger, "info").ok());
    EXPECT_EQ(slurp(config_file()), log_config_text(log::Level::Info));
    // Other members of an older file are not kept.
    twk_test::write(config_file(), R"({"min_level": "info", "colour": true})");
    ASSERT_TRUE(set_log_level(logger, "warn").ok());
    EXPECT_EQ(slurp(config_file()), log_config_text(log::Level::Warn));
}

TEST_F(LogConfigTest, AFailedSaveStillChangesTheLevelForThisRun) {
    // The per-user folder's place is taken by a file: nothing can be saved there.
    twk_test::write(user_dir(), "not a folder");
    Logger logger(log::Level::Info);
    // The call reports success although nothing was saved, so a caller cannot learn of a failed
    // save from this status.
    ASSERT_TRUE(set_log_level(logger, "error").ok());
    EXPECT_EQ(logger.min_level(), log::Level::Error);
    EXPECT_FALSE(log_config_path().ok());
}

TEST_F(LogConfigTest, PageLinesGoThroughTheLoggerUnchanged) {
    Logger logger(log::Level::Debug);
    session_log_init(logger.session_file());
    route_app_log(logger);
    // Trace lies below the Debug minimum, so this line must not reach the file.
    log_from_page(log::Level::Trace, "too fine");
    log_from_page(log::Level::Warn, "");
    log_from_page(log::Level::Fatal, "fatal is just a level");
    const std::string text = slurp(*logger.session_file_path());
    EXPECT_THAT(text, Not(HasSubstr("too fine")));
    // The line break directly after the prefix shows that an empty message is still logged as a
    // line of its own.
    EXPECT_THAT(text, HasSubstr(" [WARN] " + log_message_prefix() + "\n"));
    EXPECT_THAT(text, HasSubstr(" [FATAL] " + log_message_prefix() + "fatal is just a level\n"));
    // Shows that logging at Fatal neither ends the process nor stops the logger.
    log_from_page(log::Level::Info, "the logger carries on");
    EXPECT_THAT(slurp(*logger.session_file_path()), HasSubstr("the logger carries on"));
}

// The set-up step with the application logger, then the log commands as the page calls them.
TEST_F(LogConfigTest, SetUpAndLogCommandsThroughTheChannel) {
    Logger logger(log::Level::Info);
    session_log_init(logger.session_file());  // start-up creates the file before the set-up step
    route_app_log(logger);
    const fs::path file = *logger.session_file_path();
    // The logger is declared before the backend because the command table captures it by
    // reference; being destroyed in reverse order, the backend goes first.
    twk_test::BackendSetup setup;
    setup.table = [&](CommandTable& t) {
        register_startup_steps(t, application_startup_logging(logger));
        register_log_commands(t, logger);
    };
    twk_test::TestBackend b(std::move(setup));
    auto& shell = b.shell();

    const std::string text = slurp(file);
    // The minimum is Info, yet these Trace lines are in the file: the set-up steps are recorded
    // whatever the level.
    EXPECT_THAT(text, HasSubstr(" [TRACE] SETUP[1]: entered setup closure\n"));
    EXPECT_THAT(text, HasSubstr(" [TRACE] SETUP[9]: window title set - setup complete\n"));
    const std::string warning = log_message_prefix() + "No GPU acceleration detected - AI operations will run on CPU";
    EXPECT_THAT(text, HasSubstr(" [WARN] " + warning + "\n"));
    auto entries = shell.events_named("log-entry");
    // Just the warning becomes an event. The SETUP lines go to the file and are not sent to the
    // page.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(entries[0].payload)["message"], warning);
    // Drops the set-up warning so that the list compared at the end holds only what the commands
    // below cause.
    shell.clear_events();

    // The order matters, since the calls share one logger. The first log_debug is dropped at Info
    // but still answers null; the second passes once the level is DEBUG, and its unknown extra key
    // is ignored. A refused level returns its message as it is, while a missing key is reported
    // with the argument and command named.
    const struct {
        const char* command;
        const char* args;
        bool ok;
        std::string reply;
    } calls[] = {
        {"log_info", R"({"message":"hello"})", true, "null"},
        {"log_debug", R"({"message":"below the minimum"})", true, "null"},
        {"get_log_level", "{}", true, "\"info\""},
        {"set_log_level", R"({"level":"DEBUG"})", true, "null"},
        {"get_log_level", "{}", true, "\"debug\""},
        {"log_debug", R"({"message":"now passes","message_extra":1})", true, "null"},
        {"set_log_level", R"({"level":"Verbose"})", false,
         "Invalid log level: Verbose. Valid levels are: trace, debug, info, warn, error, fatal"},
        {"set_log_level", "{}", false,
         "invalid args `level` for command `set_log_level`: command set_log_level missing required key level"},
        {"log_warn", "{}", false,
         "invalid args `message` for command `log_warn`: command log_warn missing required key message"},
        {"log_fatal", R"({"message":"last"})", true, "null"},
    };
    for (const auto& c : calls) {
        auto r = b.call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(r.text, c.reply) << c.command << " " << c.args;
    }
    // Here the key is present but holds a number. Only the start of the message is compared,
    // leaving the reason after the colon open.
    auto typed = b.call("log_error", R"({"message":3})");
    EXPECT_FALSE(typed.ok);
    EXPECT_THAT(typed.text, ::testing::StartsWith("invalid args `message` for command `log_error`: "));

    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& e : shell.events()) {
        ASSERT_EQ(e.name, "log-entry");
        const auto payload = nlohmann::json::parse(e.payload);
        sent.emplace_back(payload["level"], payload["message"]);
        EXPECT_TRUE(payload["context"].is_null());
    }
    const std::string p = log_message_prefix();
    // Eleven calls leave four events. The level queries, the refused calls and the log_debug made
    // at Info send nothing, while the accepted set_log_level adds its own announcement at info.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"info", p + "hello"},
                                                                       {"info", p + "Log level changed to: DEBUG"},
                                                                       {"debug", p + "now passes"},
                                                                       {"fatal", p + "last"}}));
    // The refused levels that came after DEBUG have not touched the saved one.
    EXPECT_EQ(slurp(config_file()), log_config_text(log::Level::Debug));
}
