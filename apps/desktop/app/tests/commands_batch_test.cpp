// The progress batch through the headless shell: the events of each item in order, the
// results in input order, per-item failures, cancellation and the AI path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backend_fixture.hpp"
#include "commands/commands_batch.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "image_test_util.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

json item(const fs::path& in, const fs::path& out, std::vector<std::string> formats = {"png"}) {
    return {{"input_path", in.string()}, {"output_path", out.string()}, {"target_formats", formats},
            {"quality", 80},             {"preserve_exif", false},      {"auto_rotate", false},
            {"ai_background_effect", "none"}};
}

// `count` items that upscale `in` twice into their own output under `dir`.
json upscale_items(const fs::path& in, const fs::path& dir, int count) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        json it = item(in, dir / ("out" + std::to_string(i)));
        it["ai_upscale"] = true;
        it["ai_upscale_factor"] = 2;
        items.push_back(it);
    }
    return items;
}

// Takes the GPU lock, which parks every item before its first AI step until `gpu` is reset.
void hold_gpu(twk_test::TestBackend& b, std::optional<PoisonMutex<>::Guard>& gpu) {
    auto g = b.app().gpu_lock->lock();
    ASSERT_TRUE(g.ok());
    gpu.emplace(std::move(g).value());
}

std::vector<json> progress_events(twk_test::TestBackend& b) {
    std::vector<json> out;
    for (const auto& e : b.shell().events_named("batch-progress")) out.push_back(json::parse(e.payload));
    return out;
}

std::vector<json> events_of(const std::vector<json>& events, const std::string& file) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e["current_file"] == file) out.push_back(e);
    return out;
}

twk_test::BackendSetup threads(uint64_t n, std::shared_ptr<AIImageProcessor> p = nullptr) {
    twk_test::BackendSetup s;
    s.settings.max_threads = n;
    s.processor = std::move(p);
    return s;
}

TEST(BatchRun, OnePlainItemSendsExactlyThreeEvents) {
    Scratch s;
    write_image(s / "a.png", Canvas(40, 30));
    twk_test::TestBackend b(threads(2));
    auto r = b.call("convert_files_with_progress", json{{"items", {item(s / "a.png", s / "a_out")}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["total"], 1);
    EXPECT_EQ(result["successes"], 1);
    EXPECT_EQ(result["failures"], 0);
    EXPECT_EQ(result["results"][0]["Ok"]["output_paths"][0], (s / "a_out.png").string());
    EXPECT_TRUE(fs::exists(s / "a_out.png"));

    auto events = b.shell().events_named("batch-progress");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload,
              R"({"processed":0,"total":1,"successes":0,"failures":0,"current_file":"a.png","stage":"",)"
              R"("current_tile":0,"total_tiles":0,"file_progress":0.0})");
    EXPECT_EQ(events[1].payload,
              R"({"processed":0,"total":1,"successes":0,"failures":0,"current_file":"a.png","stage":"converting",)"
              R"("current_tile":0,"total_tiles":0,"file_progress":0.5})");
    EXPECT_EQ(events[2].payload,
              R"({"processed":1,"total":1,"successes":1,"failures":0,"current_file":"","stage":"",)"
              R"("current_tile":0,"total_tiles":0,"file_progress":1.0})");
}

TEST(BatchRun, ResultsInInputOrderAndFailuresStayWithTheirItem) {
    Scratch s;
    write_image(s / "big.png", Canvas(1200, 900));
    for (const char* n : {"b.png", "c.png", "d.png"}) write_image(s / n, Canvas(20, 10));
    LogCapture logs;
    twk_test::TestBackend b(threads(3));
    json items = {item(s / "big.png", s / "big_out", {"webp", "PNG"}), item(s / "b.png", s / "b", {"webp", "heic"}),
                  item(s / "missing.png", s / "m"), item(s / "c.png", s / "c", {}), item(s / "d.png", s / "d", {"JPG"})};
    auto r = b.call("convert_files_with_progress", json{{"items", items}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["total"], 5) << r.text;
    EXPECT_EQ(result["successes"], 2) << r.text;
    EXPECT_EQ(result["failures"], 3);
    const json& res = result["results"];
    EXPECT_EQ(res[0]["Ok"]["input_path"], (s / "big.png").string());
    EXPECT_EQ(res[0]["Ok"]["output_paths"], json({(s / "big_out.webp").string(), (s / "big_out.png").string()}));
    EXPECT_EQ(res[1]["Err"], "Unsupported format: heic");
    EXPECT_EQ(res[2]["Err"], "Configuration validation failed");
    EXPECT_EQ(res[3]["Err"], "At least one target format must be specified");
    EXPECT_EQ(res[4]["Ok"]["output_paths"], json({(s / "d.jpg").string()}));

    const auto events = progress_events(b);
    // A format failure sends only the final event; a failed conversion its start, its
    // "converting" and the final one.
    EXPECT_TRUE(events_of(events, "b.png").empty());
    EXPECT_TRUE(events_of(events, "c.png").empty());
    EXPECT_EQ(events_of(events, "missing.png").size(), 2u);
    EXPECT_EQ(events.size(), 2u + 2u + 2u + 5u);
    std::multiset<std::string> finals;
    for (const auto& e : events)
        if (e["file_progress"] == 1.0) finals.insert(e["current_file"].get<std::string>());
    EXPECT_EQ(finals, (std::multiset<std::string>{"Processing file 2/5", "Processing file 3/5", "Processing file 4/5",
                                                  "Processing file 5/5", ""}));
    EXPECT_TRUE(logs.has("Batch complete: 2 success, 3 failed"));
    EXPECT_FALSE(logs.has("Batch cancelled by user"));
}

TEST(BatchRun, EmptyListAndAnEarlierCancelRequest) {
    Scratch s;
    write_image(s / "a.png", Canvas(8, 8));
    LogCapture logs;
    twk_test::TestBackend b(threads(2));
    auto empty = b.call("convert_files_with_progress", R"({"items":[]})");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, R"({"total":0,"successes":0,"failures":0,"results":[]})");
    EXPECT_TRUE(logs.has("Batch complete: 0 success, 0 failed"));

    // A request made while nothing runs is forgotten by the next run.
    ASSERT_TRUE(b.call("request_cancel").ok);
    EXPECT_TRUE(logs.has("[Batch] Cancel requested by user"));
    auto r = b.call("convert_files_with_progress", json{{"items", {item(s / "a.png", s / "a_out")}}}.dump());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.text)["successes"], 1);
}

// The two running items of these runs have announced their AI work when the stop comes, but
// between that line and the device lock each still passes the file step's cancel check: an
// item parked at the lock fails inside its step, one that had not reached it yet stops at
// the check like an item never started. Either is sound; nothing else is. Returns how many
// failed inside their step.
int running_items_stopped_inside_their_step(const json& result) {
    int inside = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string err = result["results"][i]["Err"];
        EXPECT_TRUE(err == "AI upscale failed: Cancelled" || err == "Cancelled") << i << ": " << err;
        inside += err == "AI upscale failed: Cancelled";
    }
    return inside;
}

TEST(BatchRun, CancelStopsTheRunAndLeavesTheRestCancelled) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "a.png", Canvas(16, 16));
    LogCapture logs;
    twk_test::TestBackend b(threads(2, p));
    const json items = upscale_items(s / "a.png", s.path(), 10);
    {
        // Holding the GPU lock parks the two running items before their first AI step.
        std::optional<PoisonMutex<>::Guard> gpu;
        ASSERT_NO_FATAL_FAILURE(hold_gpu(b, gpu));
        auto future = b.shell().start("convert_files_with_progress", json{{"items", items}}.dump());
        // Both items are past their start check once they announce their AI work.
        ASSERT_TRUE(logs.wait_for("AI processing: ", 2));
        ASSERT_TRUE(b.call("request_cancel").ok);
        gpu.reset();
        auto r = future.get();
        ASSERT_TRUE(r.ok) << r.text;
        const json result = json::parse(r.text);
        EXPECT_EQ(result["total"], 10);
        EXPECT_EQ(result["successes"], 0);
        const int inside = running_items_stopped_inside_their_step(result);
        EXPECT_EQ(result["failures"], inside) << "only an item stopped inside its step counts as failed";
        for (int i = 2; i < 10; ++i) EXPECT_EQ(result["results"][i]["Err"], "Cancelled") << i;
        // Items stopped at their cancel check sent their start event and nothing else.
        const auto events = progress_events(b);
        int finals = 0;
        for (const auto& e : events) finals += e["file_progress"] == 1.0;
        EXPECT_EQ(finals, inside);
    }
    EXPECT_TRUE(logs.has("Batch cancelled by user"));
}

// The window closing while a run goes on: the running items end at their next check (as for
// a cancel request), the rest are "Cancelled", and the call is answered before the back end
// is gone. The log says the window stopped it, though the back end raised the cancel token.
TEST(BatchRun, ClosingTheWindowEndsARunningBatch) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "a.png", Canvas(16, 16));
    LogCapture logs;
    std::promise<void> waiting, saw_closing;
    twk_test::BackendSetup setup = threads(2, p);
    setup.table = [&](CommandTable& t) {
        register_batch_commands(t);
        stop_work_when_closing(t);
        // Reports when the back end has told its commands that it is closing.
        t.add("wait_for_close", CommandKind::Async, [&](CommandContext& ctx) -> Status {
            waiting.set_value();
            while (!ctx.closing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saw_closing.set_value();
            return {};
        });
    };
    twk_test::TestBackend b(std::move(setup));
    const json items = upscale_items(s / "a.png", s.path(), 10);
    // Holding the GPU lock parks the two running items before their first AI step.
    std::optional<PoisonMutex<>::Guard> gpu;
    ASSERT_NO_FATAL_FAILURE(hold_gpu(b, gpu));
    auto future = b.shell().start("convert_files_with_progress", json{{"items", items}}.dump());
    // Both items are past their start check once they announce their AI work.
    ASSERT_TRUE(logs.wait_for("AI processing: ", 2));
    // A command not yet started when the back end closes is dropped: the waiter must be running.
    auto waiter = b.shell().start("wait_for_close");
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::thread closer([&] { b.close_backend(); });
    const auto seen = saw_closing.get_future().wait_for(std::chrono::seconds(30));
    gpu.reset();
    closer.join();
    ASSERT_EQ(seen, std::future_status::ready);

    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["total"], 10);
    EXPECT_EQ(result["successes"], 0);
    // The two running items were waiting to enter their upscale: it stops at once.
    EXPECT_EQ(result["failures"], running_items_stopped_inside_their_step(result));
    for (int i = 2; i < 10; ++i) EXPECT_EQ(result["results"][i]["Err"], "Cancelled") << i;
    EXPECT_TRUE(b.app().cancel_flag->is_cancelled());
    EXPECT_TRUE(logs.has("Batch stopped: the window is closing"));
    EXPECT_FALSE(logs.has("Batch cancelled by user"));
    // No output was written, and no item got past its upscale.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(fs::exists(s / ("out" + std::to_string(i) + ".png"))) << i;
    for (const auto& e : progress_events(b)) EXPECT_NE(e["stage"], "converting");
}

// The window closing while an item is inside its upscale: the step stops at its next tile
// instead of running through every tile while the program waits for it.
TEST(BatchRun, ClosingTheWindowStopsAnItemInsideItsAiStep) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "a.png", Canvas(1000, 400));
    twk_test::ScopedEnv env;
    env.set("TARNWICK_TILE_SIZE", "256");  // several tiles from a small picture
    LogCapture logs;
    twk_test::BackendSetup setup = threads(1, p);
    setup.table = [](CommandTable& t) {
        register_batch_commands(t);
        stop_work_when_closing(t);
    };
    twk_test::TestBackend b(std::move(setup));
    // The first tile event parks the item inside its upscale until the back end is stopping.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> parked{false};
    b.shell().on_emit([&](const HeadlessShell::Event& e) {
        if (e.name != "batch-progress" || parked) return;
        const json j = json::parse(e.payload);
        if (j["stage"] != "ai_upscaling" || j["current_tile"] < 1) return;
        parked = true;
        inside.set_value();
        released.wait();
    });
    auto future = b.shell().start("convert_files_with_progress",
                                  json{{"items", upscale_items(s / "a.png", s.path(), 3)}}.dump());
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::thread closer([&] { b.close_backend(); });
    for (int i = 0; i < 30000 && !b.app().cancel_flag->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool raised = b.app().cancel_flag->is_cancelled();
    release.set_value();
    closer.join();
    b.shell().on_emit({});  // the back end is gone: nothing emits any more
    ASSERT_TRUE(raised);

    auto r = future.get();
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["successes"], 0);
    EXPECT_THAT(result["results"][0]["Err"].get<std::string>(), testing::HasSubstr("Cancelled"));
    EXPECT_EQ(result["results"][1]["Err"], "Cancelled");
    EXPECT_EQ(result["results"][2]["Err"], "Cancelled");
    EXPECT_FALSE(fs::exists(s / "out0.png"));
    // The upscale announced its tiles and stopped before the last of them.
    uint64_t total = 0, last = 0;
    for (const auto& e : progress_events(b))
        if (e["stage"] == "ai_upscaling" && e["total_tiles"] > 0) {
            total = e["total_tiles"];
            last = std::max<uint64_t>(last, e["current_tile"]);
        }
    ASSERT_GE(total, 3u);
    EXPECT_LT(last, total);
    EXPECT_TRUE(logs.has("Batch stopped: the window is closing"));
}

TEST(BatchRun, AiItemReportsStagesAndTilesAndKeepsTheUsersInputPath) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->upscale_session());
    Scratch s;
    write_image(s / "photo.png", Canvas(24, 20));
    // The run's private folder goes into this test's own temporary folder.
    twk_test::TestBackend b(threads(1, p));
    Scratch tmp;
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    json it = item(s / "photo.png", s / "photo_out");
    it["ai_upscale"] = true;
    it["ai_upscale_factor"] = 2;
    it["thumbnail_config"] = {{"enabled", true}, {"max_width", 10}, {"max_height", 10}, {"use_smart_focus", false},
                              {"focus_object_classes", json::array()}};
    auto r = b.call("convert_files_with_progress", json{{"items", {it}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json ok = json::parse(r.text)["results"][0]["Ok"];
    EXPECT_EQ(ok["input_path"], (s / "photo.png").string());
    // The size of the upscaled picture the conversion started from, as for a single image.
    EXPECT_EQ(ok["original_dimensions"], json({48, 40}));
    EXPECT_EQ(ok["final_dimensions"], json({48, 40}));
    EXPECT_TRUE(fs::exists(s / "photo_out_thumb.jpg"));

    const auto events = progress_events(b);
    ASSERT_GE(events.size(), 6u);
    std::vector<std::string> stages;
    for (const auto& e : events) stages.push_back(e["stage"]);
    EXPECT_EQ(stages.front(), "");
    EXPECT_EQ(stages[1], "ai_upscaling");
    EXPECT_EQ(events[1]["total_tiles"], 0);
    // Then the tile events, "converting", "thumbnail" and the final event.
    const size_t n = events.size();
    EXPECT_EQ(stages[n - 3], "converting");
    EXPECT_EQ(stages[n - 2], "thumbnail");
    EXPECT_EQ(events[n - 2]["file_progress"], 0.9);
    const json& last_tile = events[n - 4];
    EXPECT_EQ(last_tile["stage"], "ai_upscaling");
    EXPECT_EQ(last_tile["current_tile"], last_tile["total_tiles"]);
    EXPECT_EQ(last_tile["file_progress"], 1.0);
    // No temporary file of the run is left behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    if (old_tmp.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", old_tmp.c_str(), 1);
}

// An unknown background effect ("Blur") is no AI step: with the smart crop set aside for the
// thumbnail, the item is a plain conversion and its sideways photo comes out upright.
TEST(BatchRun, SmartCropGivesWayToThumbnailsAndAnUnknownEffectIsNoStep) {
    Scratch s;
    auto jpeg = img::encode_jpeg(Canvas(30, 10).image(), 90);
    ASSERT_TRUE(jpeg.ok());
    testutil::write_bytes(s / "rot.jpg", testutil::with_exif(*jpeg, testutil::build_tiff({{274, 3, {6}, ""}})));
    LogCapture logs;
    twk_test::TestBackend b(threads(1));
    json it = item(s / "rot.jpg", s / "rot_out");
    it["auto_rotate"] = true;
    it["ai_background_effect"] = "Blur";
    it["ai_smart_crop"] = true;
    it["thumbnail_config"] = {{"enabled", true}, {"max_width", 0}, {"max_height", 10}, {"use_smart_focus", false},
                              {"focus_object_classes", json::array()}};
    auto r = b.call("convert_files_with_progress", json{{"items", {it}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["successes"], 1) << "a failing thumbnail does not fail the item";
    EXPECT_EQ(result["results"][0]["Ok"]["final_dimensions"], json({10, 30}));
    EXPECT_TRUE(logs.has("Smart crop ignored for rot.jpg because smart thumbnails are enabled"));
    EXPECT_TRUE(logs.has("Thumbnail generation failed for rot.jpg: Thumbnail dimensions must be > 0"));
    EXPECT_FALSE(logs.has("AI processing: rot.jpg"));
}

// A failed AI step of a batch item reads as the desktop words it ("AI upscale failed",
// "Background remove failed"), with the model's message after it.
TEST(BatchRun, AiStepFailuresUseTheItemsOwnTexts) {
    Scratch s;
    write_image(s / "a.png", Canvas(16, 16));
    twk_test::TestBackend b(threads(1, AIImageProcessor::unavailable()));
    json up = item(s / "a.png", s / "up");
    up["ai_upscale"] = true;
    up["ai_upscale_factor"] = 2;
    json remove = item(s / "a.png", s / "rm");
    remove["ai_background_effect"] = "remove";
    auto r = b.call("convert_files_with_progress", json{{"items", {up, remove}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["results"][0]["Err"], "AI upscale failed: Upscale model not loaded");
    EXPECT_EQ(result["results"][1]["Err"], "Background remove failed: Segmentation model not loaded");
}

// A cancel request that comes while an item converts stops its conversion: the item ends
// "Cancelled", counts as a failure and sends its final event; no item starts after it.
TEST(BatchRun, AnItemConvertingAtTheCancelEndsCancelledAndCounted) {
    Scratch s;
    write_image(s / "a.png", Canvas(40, 30));
    twk_test::TestBackend b(threads(1));
    b.shell().on_emit([&](const HeadlessShell::Event& e) {
        if (e.name == "batch-progress" && json::parse(e.payload)["stage"] == "converting")
            b.app().cancel_flag->request();
    });
    const json items = {item(s / "a.png", s / "x"), item(s / "a.png", s / "y"), item(s / "a.png", s / "z")};
    auto r = b.call("convert_files_with_progress", json{{"items", items}}.dump());
    b.shell().on_emit({});
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["successes"], 0);
    EXPECT_EQ(result["failures"], 1) << r.text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(result["results"][i]["Err"], "Cancelled") << i;
    std::vector<json> finals;
    for (const auto& e : progress_events(b))
        if (e["file_progress"] == 1.0) finals.push_back(e);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["processed"], 1);
    EXPECT_EQ(finals[0]["failures"], 1);
    EXPECT_EQ(finals[0]["current_file"], "Processing file 2/3");
    EXPECT_FALSE(fs::exists(s / "x.png"));
}

// A thread setting beyond what a run can use gives a pool of what it can use (the items, the
// processors); the stored setting stays as given.
TEST(BatchRun, AnyThreadSettingConvertsTheItems) {
    Scratch s;
    write_image(s / "a.png", Canvas(8, 8));
    const json items = {item(s / "a.png", s / "x"), item(s / "a.png", s / "y")};
    for (const uint64_t n : {UINT64_MAX, uint64_t(1) << 40, uint64_t(10'000'000)}) {
        twk_test::TestBackend b(threads(n));
        for (const char* command : {"convert_batch_images", "convert_files_with_progress"}) {
            auto r = b.call(command, json{{"items", items}}.dump());
            ASSERT_TRUE(r.ok) << command << " " << n << ": " << r.text;
            EXPECT_EQ(json::parse(r.text)["successes"], 2) << command << " " << n;
        }
        EXPECT_EQ(json::parse(b.call("get_settings").text)["max_threads"], n);
    }
}

TEST(BatchPool, WorkersCarryTheBatchNames) {
    std::mutex m;
    std::condition_variable all_seen;
    std::set<std::string> names;
    // Each file holds its worker until all three workers have shown up, so a loaded machine
    // cannot let two workers take every file before the third one starts.
    struct Names : BatchRunSink {
        std::function<void()> seen;
        void finished(std::size_t, const Result<ConversionResult>&) override { seen(); }
    } sink;
    sink.seen = [&] {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        std::unique_lock l(m);
        names.insert(buf);
        all_seen.notify_all();
        all_seen.wait_for(l, std::chrono::seconds(20), [&] { return names.size() >= 3; });
    };
    // Files that fail unread: each still ends on a worker.
    std::vector<BatchRunFile> files(12);
    auto done = run_batch_files(files, batch_pool_options(3), sink);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->failed, 12u);
    EXPECT_EQ(names, (std::set<std::string>{"batch-worker-0", "batch-worker-1", "batch-worker-2"}));
}

}  // namespace
