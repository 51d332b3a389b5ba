/*
 * Checks the dispatcher from the outside: a call names a command and brings a body, the table
 * turns the body into an argument record, the command runs on one of the dispatcher's threads, and
 * its result or failure comes back as text. Probe commands echo their arguments or fail on
 * purpose, so that each reply shows what the dispatcher did. The later tests cover the order of
 * calls, dialogs answered from a script, shutdown, and long work that must not hold up short work.
 * State captured by the commands has to outlive the back end that runs them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "commands_test_support.hpp"
#include "dispatch.hpp"
#include "file_test_util.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <vector>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Used both inside an argument record and as a result, so one type shows reading and writing.
struct Pair {
    uint8_t quality = 0;
    float ratio = 0;
};
// The order given here is the order of the array form and of the written reply: [9] fills quality,
// and an input with ratio first still comes back with quality first. Without a written default,
// ratio falls back to the member's 0.
void tarnwick_describe(rec::Fields<Pair>& f) {
    f.name("Pair").required("quality", &Pair::quality).defaulted("ratio", &Pair::ratio);
}

// Argument records of the probe commands.
struct TextArgs {
    std::string path;
    std::optional<std::string> target_os;
};
// The page's key is targetOs while the member is target_os. Matching and error messages go by the
// key, so the member's spelling in a body counts as unknown.
void tarnwick_describe(rec::Fields<TextArgs>& f) {
    f.name("TextArgs").required("path", &TextArgs::path).optional("targetOs", &TextArgs::target_os);
}
// The member's type sets the range: 255 is accepted, while 256 and -1 are refused before the
// command runs.
struct QualityArgs {
    uint8_t quality = 0;
};
void tarnwick_describe(rec::Fields<QualityArgs>& f) { f.name("QualityArgs").required("quality", &QualityArgs::quality); }
// Takes JSON of whatever shape, so null is a value here and not a missing argument.
struct AnyArgs {
    nlohmann::json settings;
};
void tarnwick_describe(rec::Fields<AnyArgs>& f) { f.name("AnyArgs").required("settings", &AnyArgs::settings); }
struct PairArgs {
    Pair pair;
};
void tarnwick_describe(rec::Fields<PairArgs>& f) { f.name("PairArgs").required("pair", &PairArgs::pair); }
// Keys that may be left out: one with a written default, one with its member's, one optional.
struct ScaledArgs {
    uint8_t quality = 0;
    float ratio = 0;
    // The default is not empty on purpose: a key left out gives one tag and an empty list gives
    // none, so the two can be told apart in the reply.
    std::vector<std::string> tags{"a"};
    std::optional<uint32_t> limit;
};
// The 1.5 written here wins over the member's own 0, while tags has no written default and uses
// the member's. The order also decides which bad key is reported first.
void tarnwick_describe(rec::Fields<ScaledArgs>& f) {
    f.name("ScaledArgs")
        .required("quality", &ScaledArgs::quality)
        .defaulted("ratio", &ScaledArgs::ratio, 1.5f)
        .defaulted("tags", &ScaledArgs::tags)
        .optional("limit", &ScaledArgs::limit);
}
struct TagArgs {
    std::string tag;
};
void tarnwick_describe(rec::Fields<TagArgs>& f) { f.name("TagArgs").required("tag", &TagArgs::tag); }

// A table of small commands that show what the dispatcher does with arguments, results,
// failures and threads.
struct Probe {
    // Guards order, since the commands that append to it run on the dispatcher's threads while the
    // test reads it from its own.
    std::mutex mutex;
    std::vector<std::string> order;
};

// The two marking commands keep a reference to probe, so it must live longer than the table and
// the dispatcher made from it.
void probe_commands(CommandTable& t, Probe& probe) {
    // The second argument is read but not returned, so a test sees only whether its value was
    // acceptable.
    t.add("echo_text", CommandKind::Sync, [](CommandContext&, TextArgs a) -> Result<std::string> { return a.path; });
    t.add("echo_u8", CommandKind::Async, [](CommandContext&, QualityArgs a) -> Result<uint64_t> { return a.quality; });
    t.add("echo_any", CommandKind::Sync, [](CommandContext&, AnyArgs a) -> Result<nlohmann::json> { return a.settings; });
    t.add("echo_record", CommandKind::Sync, [](CommandContext&, PairArgs a) -> Result<Pair> { return a.pair; });
    // Joins the four values into one line. std::to_string writes a float with six decimals, so the
    // default ratio shows up as 1.500000.
    t.add("echo_scaled", CommandKind::Sync, [](CommandContext&, ScaledArgs a) -> Result<std::string> {
        return std::to_string(a.quality) + " " + std::to_string(a.ratio) + " " + std::to_string(a.tags.size()) + " " +
               (a.limit ? std::to_string(*a.limit) : "none");
    });
    t.add("not_a_number", CommandKind::Sync,
          [](CommandContext&) -> Result<Pair> { return Pair{1, std::numeric_limits<float>::quiet_NaN()}; });
    // Wraps one error in another, which shows that the outer message is the one sent.
    t.add("fails", CommandKind::Sync,
          [](CommandContext&) -> Status { return Error("Failed to open folder: gone").context("outer text"); });
    // The same throw is registered once as sync and once as async, because an exception has to
    // become a failed reply on either path.
    t.add("throws_sync", CommandKind::Sync,
          [](CommandContext&) -> Status { throw std::runtime_error("kaboom"); });
    t.add("throws_async", CommandKind::Async,
          [](CommandContext&) -> Status { throw std::runtime_error("kaboom"); });
    t.add("confirm", CommandKind::Async, [](CommandContext& ctx) -> Result<bool> {
        return ctx.shell().confirm_dialog("Sure?", "Really?");
    });
    // Sync calls finish in the order they were made, even when the first is slow.
    t.add("slow_mark", CommandKind::Sync, [&probe](CommandContext&, TagArgs a) -> Status {
        // Sleeps before taking the mutex. If the lock were held during the sleep, it would put the
        // two marks in order by itself and the test would prove nothing about the dispatcher.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.order.push_back(a.tag);
        return {};
    });
    t.add("fast_mark", CommandKind::Sync, [&probe](CommandContext&, TagArgs a) -> Status {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.order.push_back(a.tag);
        return {};
    });
}

class Dispatch : public ::testing::Test {
protected:
    // Declared before the back end, so it is built first and destroyed last. The commands refer to
    // it for as long as the back end can run them.
    Probe probe_;
    // The third part of the setup adds the probe commands to the table. No processor is given, as
    // these commands need no models.
    twk_test::TestBackend backend_{twk_test::BackendSetup{nullptr, {}, [this](CommandTable& t) {
                                                              probe_commands(t, probe_);
                                                          }}};
};

}  // namespace

TEST_F(Dispatch, ArgumentsAndRepliesFollowTheTable) {
    // The expected text is a std::string and not a char pointer, because many rows join a shared
    // prefix with their own ending.
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string text;
    };
    const std::string ia_path = "invalid args `path` for command `echo_text`: ";
    const std::string ia_q = "invalid args `quality` for command `echo_u8`: ";
    const Case cases[] = {
        {"echo_text", R"({"path":"C:\\a b\\c.png"})", true, R"("C:\\a b\\c.png")"},
        // A key given twice keeps its last value.
        {"echo_text", R"({"path":"first","path":"last"})", true, R"("last")"},
        // Unknown keys, snake-case twins included, are ignored.
        {"echo_text", R"({"path":"p","target_os":5,"extra":[1,{}]})", true, R"("p")"},
        {"echo_text", R"({"path":"p","targetOs":null})", true, R"("p")"},
        {"echo_text", "{}", false, ia_path + "command echo_text missing required key path"},
        {"echo_text", R"([1,2])", false, ia_path + "command echo_text missing required key path"},
        {"echo_text", R"({"path":null})", false, ia_path + "invalid type: null, expected a string"},
        {"echo_text", R"({"path":7})", false, ia_path + "invalid type: integer `7`, expected a string"},
        // The first argument is read first: a bad later one is not reported.
        {"echo_text", R"({"targetOs":1})", false, ia_path + "command echo_text missing required key path"},
        {"echo_text", R"({"path":"p","targetOs":1})", false,
         "invalid args `targetOs` for command `echo_text`: invalid type: integer `1`, expected a string"},
        {"echo_u8", R"({"quality":255})", true, "255"},
        {"echo_u8", R"({"quality":256})", false, ia_q + "invalid value: integer `256`, expected u8"},
        {"echo_u8", R"({"quality":-1})", false, ia_q + "invalid value: integer `-1`, expected u8"},
        {"echo_u8", R"({"quality":80.0})", false, ia_q + "invalid type: floating point `80.0`, expected u8"},
        {"echo_u8", R"({"quality":"80"})", false, ia_q + "invalid type: string \"80\", expected u8"},
        // A free JSON value takes null; its objects come back with their keys in byte order.
        {"echo_any", R"({"settings":null})", true, "null"},
        {"echo_any", R"({"settings":{"b":1,"a":[true,-2,1.5],"B":"x"}})", true, R"({"B":"x","a":[true,-2,1.5],"b":1})"},
        {"echo_record", R"({"pair":{"ratio":2,"quality":9}})", true, R"({"quality":9,"ratio":2.0})"},
        {"echo_record", R"({"pair":[9]})", true, R"({"quality":9,"ratio":0.0})"},
        {"echo_record", R"({"pair":"x"})", false,
         "invalid args `pair` for command `echo_record`: invalid type: string \"x\", expected struct Pair"},
        {"echo_record", R"({"pair":{}})", false,
         "invalid args `pair` for command `echo_record`: missing field `quality`"},
        // A key that may be left out may also be null: either way it takes its default, the
        // one its description writes or its member's; an optional one is none.
        {"echo_scaled", R"({"quality":3})", true, R"("3 1.500000 1 none")"},
        {"echo_scaled", R"({"quality":3,"ratio":null,"tags":null,"limit":null})", true, R"("3 1.500000 1 none")"},
        {"echo_scaled", R"({"quality":3,"ratio":0.25,"tags":[],"limit":7})", true, R"("3 0.250000 0 7")"},
        {"echo_scaled", R"({"ratio":2})", false,
         "invalid args `quality` for command `echo_scaled`: command echo_scaled missing required key quality"},
        {"echo_scaled", R"({"quality":3,"ratio":"x"})", false,
         "invalid args `ratio` for command `echo_scaled`: invalid type: string \"x\", expected f32"},
        {"echo_scaled", R"({"quality":3,"tags":[1]})", false,
         "invalid args `tags` for command `echo_scaled`: invalid type: integer `1`, expected a string"},
        // NaN cannot be JSON: the channel writes it as null.
        {"not_a_number", "{}", true, R"({"quality":1,"ratio":null})"},
        // A failure's outermost message goes out unchanged.
        {"fails", "{}", false, "outer text"},
        // Commands without arguments never look at the body.
        {"fails", "{not json", false, "outer text"},
        {"throws_sync", "{}", false, "Command throws_sync failed: kaboom"},
        {"throws_async", "{}", false, "Command throws_async failed: kaboom"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all of them share the same checks.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto r = backend_.call(c.command, c.args);
        // Stays true for the failing rows too: it says that the command was found, not that it
        // succeeded.
        EXPECT_TRUE(r.handled);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
    }
}

// A body that cannot be read is reported as a fault of the first argument. Only the start of the
// message is compared, so the reader's own wording may change.
TEST_F(Dispatch, UnreadableBodiesAreArgumentErrors) {
    const char* bodies[] = {
        R"({"path": )",               // cut short
        R"({"path":"a",})",           // trailing comma
        "{\"path\":\"\xff\"}",        // not UTF-8
        R"({"path":"a"} x)",          // trailing characters
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto r = backend_.call("echo_text", body);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.text, StartsWith("invalid args `path` for command `echo_text`: "));
    }
    // Nesting deeper than the reader's limit is refused, not followed.
    std::string deep = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"path":"p"})";
    // The deep value sits under a key the command does not know, and path itself is fine. The call
    // is refused all the same, so unknown keys do not escape the depth limit.
    auto r = backend_.call("echo_text", deep);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, StartsWith("invalid args `path` for command `echo_text`: "));
}

TEST_F(Dispatch, NamesMatchWholeAndExactly) {
    // A trailing space, another case, another style, a mere beginning and an empty name: none may
    // be taken for echo_text.
    for (const char* name : {"echo_text ", "Echo_text", "echoText", "echo", ""}) {
        auto r = backend_.call(name, R"({"path":"p"})");
        // This is what sets an unknown command apart from a known one that failed.
        EXPECT_FALSE(r.handled) << name;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "Command " + std::string(name) + " not found");
    }
}

TEST_F(Dispatch, BytesPayloadAndOversizeArgumentsAreRefused) {
    // The command is known and its first key is path, so the refusal names that key, as for other
    // argument errors.
    auto bytes = backend_.shell().call_bytes("echo_text");
    EXPECT_EQ(bytes.text,
              "invalid args `path` for command `echo_text`: command echo_text expected a value for key path but the "
              "IPC call used a bytes payload");
    // Without arguments, a bytes body is of no concern.
    EXPECT_EQ(backend_.shell().call_bytes("fails").text, "outer text");

    // The value alone fills the limit, and the key, quotes and braces around it add 11 bytes, so
    // the body is just over.
    std::string huge = R"({"path":")" + std::string(kMaxArgsBytes, 'a') + R"("})";
    auto r = backend_.call("echo_text", huge);
    // The command was found and then refused because of its size, so this is not the reply for an
    // unknown name.
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, StartsWith("Command echo_text refused: its arguments take "));
    EXPECT_THAT(r.text, HasSubstr("bytes allowed"));
}

TEST_F(Dispatch, SyncCallsRunOneAtATimeInCallOrder) {
    // start() hands back a future without waiting, so both calls are under way before either is
    // awaited. The first sleeps for 50 ms, and if the two ran side by side, "fast" would be
    // recorded first.
    auto a = backend_.shell().start("slow_mark", R"({"tag":"slow"})");
    auto b = backend_.shell().start("fast_mark", R"({"tag":"fast"})");
    EXPECT_TRUE(a.get().ok);
    EXPECT_TRUE(b.get().ok);
    std::lock_guard<std::mutex> lock(probe_.mutex);
    EXPECT_EQ(probe_.order, (std::vector<std::string>{"slow", "fast"}));
}

TEST_F(Dispatch, DialogsAnswerOnlyFromTheScript) {
    // Without a scripted answer the call fails with the dialog's title in the message, instead of
    // waiting for a user who is not there.
    auto unscripted = backend_.call("confirm");
    EXPECT_FALSE(unscripted.ok);
    EXPECT_THAT(unscripted.text, HasSubstr("unscripted confirm dialog \"Sure?\""));

    // Answers are used up in the order they were scripted, one for each dialog.
    backend_.shell().script_confirm(true);
    backend_.shell().script_confirm(false);
    EXPECT_EQ(backend_.call("confirm").text, "true");
    EXPECT_EQ(backend_.call("confirm").text, "false");
    EXPECT_EQ(backend_.shell().unused_dialog_answers(), 0u);
    // Three and not two, because the unscripted dialog at the start is recorded as well.
    EXPECT_EQ(backend_.shell().dialog_calls().size(), 3u);
}

TEST(CommandTable, ANameCanBeAddedOnce) {
    CommandTable t;
    t.add("x", CommandKind::Sync, [](CommandContext&) -> Status { return {}; });
    // The second registration differs in kind and body, yet the name alone makes it a duplicate.
    EXPECT_THROW(t.add("x", CommandKind::Async, [](CommandContext&) -> Status { return {}; }),
                 std::logic_error);
}

// What the page's copy of the table is made from: each argument record's keys in their order,
// whether each must be given, and the shape of its value.
TEST(CommandTable, DescribesEachArgumentRecordKeyByKey) {
    // Needed only to fill the table. No command runs in this test, so its list stays empty.
    Probe probe;
    CommandTable t;
    probe_commands(t, probe);
    const nlohmann::json d = t.describe();
    // The integer and floating-point keys all appear as "number"; the ranges are not part of the
    // description. Each key with a default counts as not required, just like the optional one.
    EXPECT_EQ(d["echo_scaled"], nlohmann::json::parse(R"({"kind":"sync","args":[
        {"key":"quality","required":true,"shape":"number"},
        {"key":"ratio","required":false,"shape":"number"},
        {"key":"tags","required":false,"shape":{"list":"text"}},
        {"key":"limit","required":false,"shape":"number"}]})"));
    // A nested record lists whether each of its fields must be given, not the shape of their
    // values.
    EXPECT_EQ(d["echo_record"]["args"], nlohmann::json::parse(R"([
        {"key":"pair","required":true,"shape":{"record":{"quality":"required","ratio":"optional"}}}])"));
    EXPECT_EQ(d["echo_text"]["args"][1], nlohmann::json::parse(R"({"key":"targetOs","required":false,"shape":"text"})"));
    EXPECT_EQ(d["echo_any"]["args"][0]["shape"], "value");
    EXPECT_EQ(d["echo_u8"]["kind"], "async");
    // A command without arguments has an empty list here rather than no entry.
    EXPECT_EQ(d["fails"]["args"], nlohmann::json::array());
}

TEST(CommandTable, MissingManagedStateFailsTheCallNotTheProgram) {
    CommandTable t;
    // Asks for a state that the empty registry below does not hold. The failure has to stay inside
    // this one call.
    t.add("needs_state", CommandKind::Sync, [](CommandContext& ctx) -> Status {
        ctx.state<AppState>();
        return {};
    });
    auto backend = make_dispatcher(std::move(t), StateRegistry{}, 1);
    HeadlessShell shell;
    shell.attach(*backend);
    auto r = shell.call("needs_state");
    EXPECT_FALSE(r.ok);
    // The opening words are the same as for a command that throws, followed by the reason.
    EXPECT_THAT(r.text, StartsWith("Command needs_state failed: state not managed for command `needs_state`"));
}

TEST(DialogPlugin, PageDialogsReachTheShell) {
    twk_test::TestBackend b;
    auto& shell = b.shell();
    // Every dialog is scripted before its call, because an unscripted one would fail the call.
    shell.script_open({"/a.png", "/b.png"});
    // With "multiple" the reply is a list. Without it, as in the next call, a single path comes
    // back as a bare string, although the script gives a list both times.
    EXPECT_EQ(b.call("plugin:dialog|open", R"({"options":{"multiple":true,"title":"Pick"}})").text,
              R"(["/a.png","/b.png"])");
    shell.script_open({"/a.png"});
    EXPECT_EQ(b.call("plugin:dialog|open", R"({"options":{"directory":true}})").text, R"("/a.png")");
    // An empty choice stands for a cancelled dialog and reaches the page as null, not as an empty
    // list.
    shell.script_open({});
    EXPECT_EQ(b.call("plugin:dialog|open").text, "null");
    shell.script_save(std::nullopt);
    EXPECT_EQ(b.call("plugin:dialog|save", R"({"options":{"defaultPath":"/x.json"}})").text, "null");
    shell.script_save("/y.json");
    EXPECT_EQ(b.call("plugin:dialog|save").text, R"("/y.json")");
    shell.script_message();
    EXPECT_EQ(b.call("plugin:dialog|message", R"({"message":"Saved"})").text, "null");
    shell.script_confirm(true);
    EXPECT_EQ(b.call("plugin:dialog|confirm", R"({"message":"Delete?","title":"Templates"})").text, "true");

    auto calls = shell.dialog_calls();
    // Three open, two save, one message and one confirm dialog, recorded in call order. The
    // message is therefore at index 5 and the confirmation at index 6.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].title, "Pick");
    EXPECT_EQ(calls[5].text, "Saved");
    EXPECT_EQ(calls[6].title, "Templates");
    EXPECT_EQ(calls[6].text, "Delete?");
    // Nothing is scripted for this call. The missing key is found while the arguments are read, so
    // the error is about the argument and not about a dialog.
    EXPECT_EQ(b.call("plugin:dialog|confirm", "{}").text,
              "invalid args `message` for command `plugin:dialog|confirm`: command plugin:dialog|confirm missing "
              "required key message");
}

TEST(CommandTable, ClosingTheBackEndEndsLoopingCommands) {
    CommandTable t;
    // Atomic because the command sets it on a worker thread while the test polls it from its own.
    std::atomic<bool> started{false};
    // Runs until the back end is closing. A long command has to look at closing() from time to
    // time like this, or destroying the back end would wait for it without end.
    t.add("loop", CommandKind::Async, [&started](CommandContext& ctx) -> Status {
        started = true;
        while (!ctx.closing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Error("closed");
    });
    auto backend = make_dispatcher(std::move(t), StateRegistry{}, 2);
    HeadlessShell shell;
    shell.attach(*backend);
    auto pending = shell.start("loop");
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend.reset();  // returns only once the loop has seen the flag
    // A wait of zero seconds only asks whether the result is there. It must be, since the
    // destruction above waited for the command.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(pending.get().text, "closed");
}

namespace {

// Long work fills every worker of the long lane and more waits its turn: AI batches parked on
// the device lock, as behind one long upscale. A dialog, a folder scan and a preview are still
// answered meanwhile; then the long work goes on and finishes.
TEST(DispatchLanes, LongWorkNeverHoldsBackADialogAScanOrAPreview) {
    using nlohmann::json;
    namespace fs = std::filesystem;
    auto p = twk_cmd_test::test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    twk_cmd_test::Scratch s;
    // Moves the user's cache folder into the scratch folder, so a preview left by an earlier run
    // cannot answer the call and the test leaves nothing behind.
    twk_test::ScopedEnv cache{"XDG_CACHE_HOME"};
    cache.set("XDG_CACHE_HOME", (s / "cache-home").string());
    fs::create_directories(s / "folder");
    for (const char* name : {"a.png", "b.png", "c.png"}) twk_cmd_test::write_image(s / "folder" / name, twk_cmd_test::Canvas(16, 16));
    // Declared before the back end so that it is destroyed after it: the workers may log until
    // they are gone, and each line is written into this object.
    twk_cmd_test::LogCapture logs;

    constexpr int kLongWorkers = 2;
    twk_test::BackendSetup setup;
    setup.processor = p;
    setup.settings.max_threads = 1;
    // Four batches are started for these two workers. Two of them get stuck on the device and two
    // wait in the queue, which is the crowded state the test needs.
    setup.long_workers = kLongWorkers;
    twk_test::TestBackend b(setup);
    // The device is held by a thread of its own, one that never entered the image library (whose
    // internal lock this thread took while writing the pictures).
    struct DeviceHolder {
        // The first promise reports whether the lock was obtained, the second tells the thread to
        // give it up.
        std::promise<bool> held;
        std::promise<void> let_go;
        std::thread thread;
        // May run twice, once from the test and once from the destructor. After the first join the
        // thread is no longer joinable, so the second call returns at once; setting the promise
        // again would throw.
        void release() {
            if (!thread.joinable()) return;
            let_go.set_value();
            thread.join();
        }
        // Covers a failed ASSERT, which leaves the test early. The thread would otherwise still be
        // joinable, which ends the program, and the back end, destroyed after this object, would
        // wait for batches stuck on the lock.
        ~DeviceHolder() { release(); }
    } device;
    // The guard lives until the end of this function, so the device stays locked while the thread
    // waits for let_go.
    device.thread = std::thread([&] {
        auto g = b.app().gpu_lock->lock();
        device.held.set_value(g.ok());
        device.let_go.get_future().wait();
    });
    // Waits until the lock is really held. Without this a batch could reach the device first and
    // finish, and nothing would be blocked.
    ASSERT_TRUE(device.held.get_future().get());

    std::vector<std::future<HeadlessShell::CallResult>> batches;
    for (int i = 0; i < 2 * kLongWorkers; ++i) {
        // The upscale makes the item need the device. Each batch writes to a path of its own,
        // outside "folder", so the scan below is not affected by results.
        json item = {{"input_path", (s / "folder" / "a.png").string()}, {"output_path", (s / ("out" + std::to_string(i))).string()},
                     {"target_formats", {"png"}}, {"quality", 80}, {"preserve_exif", false}, {"auto_rotate", false},
                     {"ai_background_effect", "none"}, {"ai_upscale", true}, {"ai_upscale_factor", 2}};
        batches.push_back(b.shell().start("convert_files_with_progress", json{{"items", {item}}}.dump()));
    }
    // Every worker of the long lane is inside an item, waiting for the device.
    ASSERT_TRUE(logs.wait_for("AI processing: ", kLongWorkers));

    // Scripted before the call starts, because the dialog may open on another thread straight
    // away.
    b.shell().script_confirm(true);
    auto confirm = b.shell().start("plugin:dialog|confirm", R"({"message":"Remove all?"})");
    auto scan = b.shell().start(
        "scan_directory",
        json{{"directory", (s / "folder").string()}, {"filters", {{"extensions", {"png"}}, {"include_subdirectories", false}}}}
            .dump());
    // Uses a picture that no batch works on.
    auto preview = b.shell().start("generate_thumbnail", json{{"imagePath", (s / "folder" / "b.png").string()}}.dump());

    // A generous bound: answered at once unless they wait behind the long work, which ends
    // only when the device is let go below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The three waits share one deadline, so together they take at most 30 seconds. The outcomes
    // are stored first and judged after the release.
    const bool confirm_ready = confirm.wait_until(deadline) == std::future_status::ready;
    const bool scan_ready = scan.wait_until(deadline) == std::future_status::ready;
    const bool preview_ready = preview.wait_until(deadline) == std::future_status::ready;
    // Must come before the get() calls below. If one of the three had waited behind the long work,
    // get() would block for ever with the device still locked, and the test would hang instead of
    // failing.
    device.release();
    EXPECT_TRUE(confirm_ready) << "the confirm dialog waited for the long work";
    EXPECT_TRUE(scan_ready) << "the folder scan waited for the long work";
    EXPECT_TRUE(preview_ready) << "the preview waited for the long work";

    EXPECT_EQ(confirm.get().text, "true");
    auto scanned = scan.get();
    ASSERT_TRUE(scanned.ok) << scanned.text;
    // The three pictures written at the start, and nothing from the batches.
    EXPECT_EQ(json::parse(scanned.text)["files"].size(), 3u);
    auto thumb = preview.get();
    EXPECT_TRUE(thumb.ok) << thumb.text;
    // With the device free, the two queued batches have to finish as well as the two that were
    // parked. Each holds one item, so one success means the whole batch went through.
    for (auto& f : batches) {
        auto r = f.get();
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json::parse(r.text)["successes"], 1) << r.text;
    }
}

}  // namespace
