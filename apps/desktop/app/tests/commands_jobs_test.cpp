// Saved jobs, the folder scan and the object filters through the headless shell; a job
// saved here runs in the command line, and a job file written there runs here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "backend_fixture.hpp"
#include "commands/commands_jobs.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The processor is null unless a test passes one, which is how the tests without AI models are set
// up. The jobs folder is only named here, not created.
twk_test::BackendSetup with_jobs_dir(const fs::path& dir, std::shared_ptr<AIImageProcessor> p = nullptr) {
    twk_test::BackendSetup s;
    s.settings.settings.jobs_dir = dir;
    s.settings.max_threads = 2;
    s.processor = std::move(p);
    return s;
}

// Goes through the program's own serialiser, so the JSON has the shape the commands expect, and
// then replaces the id that create() gave with the one asked for.
json job_json(const std::string& id, const fs::path& in, const fs::path& out) {
    BatchJob job = BatchJob::create("Web", in.string(), out.string());
    job.id = id;
    auto text = batch_job_to_json(job);
    return json::parse(*text);
}

TEST(JobFiles, SaveNewAndUpdateListAndDelete) {
    Scratch s;
    twk_test::TestBackend b(with_jobs_dir(s / "jobs"));
    // Replies are raw JSON text, so the path is compared in its quoted and escaped form.
    EXPECT_EQ(b.call("get_batch_jobs_dir").text, json((s / "jobs").string()).dump());
    EXPECT_FALSE(fs::exists(s / "jobs")) << "asking for the folder does not create it";
    auto listed = b.call("list_batch_jobs");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.text, "[]");
    EXPECT_TRUE(fs::is_directory(s / "jobs"));

    // An id of only blanks counts as no id. Both saves must therefore store a new job under a
    // fresh id, and the creation time sent along is replaced by the time of saving.
    json blank = job_json("  \t", s / "in", s / "out");
    blank["created_at"] = "2020-01-01T00:00:00+00:00";
    auto first = b.call("save_batch_job", json{{"job", blank}}.dump());
    auto second = b.call("save_batch_job", json{{"job", blank}}.dump());
    ASSERT_TRUE(first.ok && second.ok) << first.text;
    const json j1 = json::parse(first.text), j2 = json::parse(second.text);
    EXPECT_EQ(j1["id"].get<std::string>().size(), 36u);
    EXPECT_NE(j1["id"], j2["id"]);
    EXPECT_EQ(j1["created_at"], j1["last_modified"]);
    EXPECT_TRUE(fs::exists(s / "jobs" / (j1["id"].get<std::string>() + ".json")));

    // With a known id the save is an update: the caller's created_at is kept, but last_modified is
    // set anew whatever the caller sent.
    json update = j1;
    update["name"] = "Renamed";
    update["created_at"] = "2020-01-01T00:00:00+00:00";
    update["last_modified"] = "2020-01-01T00:00:00+00:00";
    auto saved = json::parse(b.call("save_batch_job", json{{"job", update}}.dump()).text);
    EXPECT_EQ(saved["id"], j1["id"]);
    EXPECT_EQ(saved["created_at"], "2020-01-01T00:00:00+00:00");
    EXPECT_NE(saved["last_modified"], "2020-01-01T00:00:00+00:00");
    auto loaded = b.call("load_batch_job", json{{"jobId", j1["id"]}}.dump());
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(json::parse(loaded.text)["name"], "Renamed");

    // A file that is not a job is skipped by the list, and refused by a load.
    twk_test::write(s / "jobs" / "broken.json", "{not json");
    twk_test::write(s / "jobs" / "other.JSON", "{}");
    // Two and not three, because the update rewrote the file of the first job instead of adding
    // another.
    EXPECT_EQ(json::parse(b.call("list_batch_jobs").text).size(), 2u);
    auto broken = b.call("load_batch_job", R"({"jobId":"broken"})");
    ASSERT_FALSE(broken.ok);
    EXPECT_THAT(broken.text, StartsWith("Failed to load batch job: "));

    EXPECT_TRUE(b.call("delete_batch_job", json{{"jobId", j1["id"]}}.dump()).ok);
    // Deleting an id that was not saved also succeeds, so a caller need not check first or treat a
    // repeated delete as a failure.
    EXPECT_TRUE(b.call("delete_batch_job", R"({"jobId":"never-was"})").ok);
    EXPECT_FALSE(fs::exists(s / "jobs" / (j1["id"].get<std::string>() + ".json")));

    // An id that would leave the folder is the store's error, not a file elsewhere.
    json escape = j2;
    // With .json added, this id would name a file one level above the jobs folder, which is where
    // the last check of the test looks.
    escape["id"] = "../escaped";
    auto refused = b.call("save_batch_job", json{{"job", escape}}.dump());
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.text, StartsWith("Failed to save batch job: "));
    EXPECT_FALSE(fs::exists(s / "escaped.json"));
}

TEST(JobFiles, FolderThatCannotBeCreated) {
    Scratch s;
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    twk_test::write(s / "file", "x");
    twk_test::TestBackend b(with_jobs_dir(s / "file" / "jobs"));
    auto r = b.call("list_batch_jobs");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Failed to init jobs dir: Failed to create batch job storage directory");
    // Still answered, because telling the path does not need the folder to exist.
    EXPECT_EQ(b.call("get_batch_jobs_dir").text, json((s / "file" / "jobs").string()).dump());
    // The directory to scan does exist, so this error shows that the jobs folder is set up before
    // the scan begins.
    auto scan = b.call("scan_directory", json{{"directory", s.path().string()},
                                              {"filters", {{"extensions", {"png"}}, {"include_subdirectories", false}}}}
                                             .dump());
    EXPECT_EQ(scan.text, "Failed to init jobs dir: Failed to create batch job storage directory");
}

// Runs the command-line program; answers its exit status and what it printed.
std::pair<int, std::string> run_cli(const std::string& args, const fs::path& log) {
    // Normal output and errors both go to the log, so a failing test can show them. The command
    // passes through a shell unquoted, so paths in it must hold no blanks or shell characters.
    const std::string cmd =
        std::string(TARNWICK_BINARY_DIR) + "/bin/tarnwickcli " + args + " >" + log.string() + " 2>&1";
    // On POSIX this is a wait status and not the plain exit code; zero means a normal exit with
    // code 0, so callers should compare it with zero only.
    const int status = std::system(cmd.c_str());
    return {status, twk_test::slurp(log)};
}

TEST(JobFiles, SharedWithTheCommandLine) {
    Scratch s;
    fs::create_directories(s / "in");
    fs::create_directories(s / "out");
    write_image(s / "in" / "pic.png", Canvas(32, 24));
    twk_test::TestBackend b(with_jobs_dir(s / "jobs"));

    // Saved by the desktop, run by the command line.
    json j = job_json("", s / "in", s / "out");
    // The target and the extensions are set in the JSON, so the desktop has to parse them and
    // write them to a file that the command line can read.
    j["settings"]["target_format"] = "png";
    j["filters"]["extensions"] = {"png"};
    auto saved = b.call("save_batch_job", json{{"job", j}}.dump());
    ASSERT_TRUE(saved.ok) << saved.text;
    // The job went in with an empty id, so the one assigned by the save is what the command line
    // needs to find the file.
    const std::string id = json::parse(saved.text)["id"];
    auto [status, printed] = run_cli("job-ui --id " + id + " --jobs-dir " + (s / "jobs").string(), s / "cli.log");
    ASSERT_EQ(status, 0) << printed;
    // The command line names its outputs its own way; the picture is converted.
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(s / "out")) written.push_back(e.path().filename().string());
    ASSERT_EQ(written.size(), 1u) << printed;
    EXPECT_THAT(written[0], StartsWith("pic"));
    EXPECT_EQ(image_size(s / "out" / written[0]), std::make_pair(32u, 24u));

    // Written by the core's job file writer (what the command line reads and lists), run here.
    BatchJob other = BatchJob::create("From CLI side", (s / "in").string(), (s / "out2").string());
    other.settings.target_format = "webp";
    other.filters.extensions = {"png"};
    fs::create_directories(s / "out2");
    // Written straight into the folder under the id plus .json, the name by which load_batch_job
    // finds it, without the desktop's save command taking part.
    twk_test::write(s / "jobs" / (other.id + ".json"), *batch_job_to_file_json(other));
    auto loaded = b.call("load_batch_job", json{{"jobId", other.id}}.dump());
    ASSERT_TRUE(loaded.ok) << loaded.text;
    // The loaded reply is passed on unchanged, so what a load returns must be accepted as the job
    // to execute.
    auto ran = b.call("execute_batch_job", json{{"job", json::parse(loaded.text)}}.dump());
    ASSERT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(json::parse(ran.text)["successes"], 1);
    EXPECT_TRUE(fs::exists(s / "out2" / "pic_optimized.webp"));
}

TEST(JobRun, ItemsFollowTheJobSettings) {
    BatchJob job = BatchJob::create("j", "/in", "/out");
    // Some of these settings cancel out: thumbnails exclude smart crop, the object filter has no
    // classes chosen, and a resize width is given while resizing is off. The checks below expect
    // the losing setting to be dropped without an error.
    job.settings.target_format = "webp";
    job.settings.ai_smart_crop = true;
    job.settings.generate_thumbnails = true;
    job.settings.filter_by_objects = true;
    job.settings.thumbnail_max_width = 300;
    job.settings.enable_target_resize = false;
    job.settings.target_resize_width = 640;
    // Only the last extension gives way to the target's, so photo.final.JPG becomes
    // photo.final_optimized.webp. The name .hidden counts as having no extension and is kept
    // whole.
    const FileEntry photo{"/in/photo.final.JPG", "photo.final.JPG", 10, "unknown"};
    const FileEntry hidden{"/in/.hidden", ".hidden", 10, "unknown"};
    auto files = job_batch_files({photo, hidden}, job);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].output_path, "/out/photo.final_optimized.webp");
    EXPECT_EQ(files[1].output_path, "/out/.hidden_optimized.webp");
    ASSERT_TRUE(files[0].request.ok()) << files[0].request.error().message();
    const ConversionConfig& c = files[0].request->conversion;
    EXPECT_EQ(c.input_path, "/in/photo.final.JPG");
    EXPECT_EQ(c.output_path, "/out/photo.final_optimized.webp");
    EXPECT_EQ(c.target_formats, std::vector<OutputFormat>{OutputFormat::WebP});
    EXPECT_FALSE(files[0].request->ai.smart_crop) << "thumbnails turn smart crop off";
    EXPECT_FALSE(files[0].smart_crop_dropped) << "the job's own reading drops it, without a warning per file";
    ASSERT_TRUE(files[0].thumbnail);
    EXPECT_EQ(files[0].thumbnail->max_width, 300u);
    EXPECT_FALSE(files[0].thumbnail->use_smart_focus) << "no classes chosen";
    EXPECT_TRUE(files[0].thumbnail->focus_object_classes.empty());
    // The width of 640 is ignored as long as enable_target_resize is off; the second half of the
    // test turns it on and expects 640.
    EXPECT_EQ(c.target_width, std::nullopt);

    // One class is enough to turn on smart focus for the thumbnail, and it is handed over in the
    // caller's spelling.
    job.settings.selected_object_classes = {"Dog"};
    job.settings.enable_target_resize = true;
    job.settings.overwrite_existing = true;
    files = job_batch_files({photo}, job);
    ASSERT_TRUE(files[0].request.ok());
    EXPECT_TRUE(files[0].thumbnail->use_smart_focus);
    EXPECT_EQ(files[0].thumbnail->focus_object_classes, std::vector<std::string>{"Dog"});
    EXPECT_EQ(files[0].request->conversion.target_width, 640u);
    // Allowing existing files to be overwritten does not change the name; the suffix stays.
    EXPECT_EQ(files[0].output_path, "/out/photo.final_optimized.webp");

    // A format no encoder has fails every file, before any is read.
    job.settings.target_format = "xyz";
    // The error is stored in the request of each file, so the list is still built and the caller
    // gets one answer per file.
    files = job_batch_files({photo, hidden}, job);
    for (const auto& f : files) {
        ASSERT_FALSE(f.request.ok());
        EXPECT_EQ(f.request.error().message(), "Unsupported format: xyz");
    }
}

TEST(JobRun, ObjectFilterAndNothingLeft) {
    auto p = test_processor();
    // Without a loaded detector nothing would match, and the empty result further down would prove
    // nothing.
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    fs::create_directories(s / "in");
    write_image(s / "in" / "dog.png", Canvas(500, 300).dog(100, 100, 60, 60));
    write_image(s / "in" / "empty.png", Canvas(500, 300));
    // Passes the extension filter but cannot be decoded; the object filter has to leave it out
    // without ending the run.
    twk_test::write(s / "in" / "fake.png", "not an image");
    twk_test::TestBackend b(with_jobs_dir(s / "jobs", p));
    BatchJob job = BatchJob::create("j", (s / "in").string(), s.path().string());
    job.settings.target_format = "png";
    job.settings.filter_by_objects = true;
    job.settings.selected_object_classes = {"DOG"};
    job.filters.extensions = {"png"};
    auto r = b.call("execute_batch_job", json{{"job", json::parse(*batch_job_to_json(job))}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    // Of three .png files only dog.png remains, and total counts what is left after the object
    // filter, not what the scan found.
    EXPECT_EQ(result["total"], 1);
    EXPECT_EQ(result["results"][0]["Ok"]["input_path"], (s / "in" / "dog.png").string());

    // Drops the events of the first run, so that the check for batch-progress below sees the
    // second run only.
    b.shell().clear_events();
    job.settings.selected_object_classes = {"cat"};
    auto none = b.call("execute_batch_job", json{{"job", json::parse(*batch_job_to_json(job))}}.dump());
    ASSERT_TRUE(none.ok) << none.text;
    // No matching file is a successful run with an empty result. The text is compared as it
    // stands, so the order of the keys counts too.
    EXPECT_EQ(none.text, R"({"total":0,"successes":0,"failures":0,"results":[]})");
    EXPECT_TRUE(b.shell().events_named("batch-progress").empty());

    // Unlike a folder with no matches, a folder that does not exist ends the command with an
    // error.
    job.input_directory = (s / "missing").string();
    auto missing = b.call("execute_batch_job", json{{"job", json::parse(*batch_job_to_json(job))}}.dump());
    EXPECT_EQ(missing.text, "Failed to scan directory: Directory does not exist: " + (s / "missing").string());
}

// A job whose output folder lies inside its input folder never reads its own outputs: a
// rerun converts the same files into the same names.
TEST(JobRun, OutputFolderInsideTheInputIsNotRead) {
    Scratch s;
    fs::create_directories(s / "in" / "sub");
    fs::create_directories(s / "in" / "out");
    write_image(s / "in" / "a.png", Canvas(40, 30));
    write_image(s / "in" / "sub" / "b.png", Canvas(20, 10));
    twk_test::TestBackend b(with_jobs_dir(s / "jobs"));
    BatchJob job = BatchJob::create("j", (s / "in").string(), (s / "in" / "out").string());
    // Input and output are both png, so the extension filter cannot keep the outputs out of the
    // scan; only the exclusion of the output folder can.
    job.settings.target_format = "png";
    job.filters.extensions = {"png"};
    job.filters.include_subdirectories = true;
    // If outputs were read, the second run would find a_optimized.png and b_optimized.png as well
    // and report 4 instead of 2.
    for (int run = 0; run < 3; ++run) {
        auto r = b.call("execute_batch_job", json{{"job", json::parse(*batch_job_to_json(job))}}.dump());
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json::parse(r.text)["total"], 2) << "run " << run;
    }
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(s / "in" / "out")) written.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(written.begin(), written.end());
    // The file from sub lands directly in the output folder, and three runs leave two files
    // because each run writes to the same names.
    EXPECT_EQ(written, (std::vector<std::string>{"a_optimized.png", "b_optimized.png"}));
}

TEST(ScanDirectory, FilterByObjectsOnlyWithTheCamelCaseKeysAndClasses) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    write_image(s / "a.png", Canvas(500, 300));
    write_image(s / "b.png", Canvas(500, 300).dog(10, 10, 50, 50));
    twk_test::write(s / "c.png", "no image");
    twk_test::write(s / "notes.txt", "text");
    twk_test::TestBackend b(with_jobs_dir(s / "jobs", p));
    // Upper case on purpose: the files end in .png and must still match.
    const json filters = {{"extensions", {"PNG"}}, {"include_subdirectories", false}};
    // Merges the extra keys into the same base request, so that replies differ only through them.
    // It uses EXPECT because an ASSERT cannot be used in a function that returns a value.
    auto scan = [&](json extra) {
        json a = {{"directory", s.path().string()}, {"filters", filters}};
        a.update(extra);
        auto r = b.call("scan_directory", a.dump());
        EXPECT_TRUE(r.ok) << r.text;
        return json::parse(r.text);
    };
    const json plain = scan(json::object());
    // c.png is counted although it is no image, because a plain scan goes by the extension and
    // does not decode.
    EXPECT_EQ(plain["files"].size(), 3u);
    EXPECT_EQ(plain["filtered_count"], 3);
    EXPECT_EQ(plain["total_count"], 4) << "notes.txt counts; the jobs folder is not entered";
    // Each of these five lacks something the filter needs: classes missing, null or empty, the
    // flag off, or keys in snake case, which are not recognised. The whole reply is compared, so
    // the counts must stay the same too.
    for (const json& extra : {json{{"filterByObjects", true}}, json{{"filterByObjects", true}, {"selectedObjectClasses", nullptr}},
                              json{{"filterByObjects", true}, {"selectedObjectClasses", json::array()}},
                              json{{"filterByObjects", false}, {"selectedObjectClasses", {"dog"}}},
                              json{{"filter_by_objects", true}, {"selected_object_classes", {"dog"}}}})
        EXPECT_EQ(scan(extra), plain) << extra;

    const json dogs = scan({{"filterByObjects", true}, {"selectedObjectClasses", {"DOG"}}});
    ASSERT_EQ(dogs["files"].size(), 1u);
    EXPECT_EQ(dogs["files"][0]["path"], (s / "b.png").string());
    // Counts the files that passed the extension filter, so it stays at 3 while the list shrinks
    // to one.
    EXPECT_EQ(dogs["filtered_count"], 3);
    // Case is ignored but the whole name must match, so the plural finds nothing.
    EXPECT_EQ(scan({{"filterByObjects", true}, {"selectedObjectClasses", {"dogs"}}})["files"].size(), 0u);

    auto missing = b.call("scan_directory", json{{"directory", (s / "nope").string()}, {"filters", filters}}.dump());
    EXPECT_EQ(missing.text, "Failed to scan directory: Directory does not exist: " + (s / "nope").string());
    // An existing path that is a file gets its own message, distinct from the one for a missing
    // directory.
    auto file = b.call("scan_directory", json{{"directory", (s / "a.png").string()}, {"filters", filters}}.dump());
    EXPECT_THAT(file.text, StartsWith("Failed to scan directory: Path is not a directory: "));
}

TEST(ObjectFilterCommand, KeepsOrderLogsPerFileAndSurvivesMissingModels) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    std::vector<std::string> paths;
    // Twelve images and the text file added below make 13 paths. Images 1 and 7 show a dog, and 7
    // a car as well, so it matches two classes but may appear only once in the answer.
    for (int i = 0; i < 12; ++i) {
        Canvas c(500, 300);
        if (i == 1 || i == 7) c.dog(20, 20, 40, 40);
        if (i == 7) c.car(200, 100, 40, 40);
        paths.push_back(write_image(s / (std::to_string(i) + ".png"), c).string());
    }
    twk_test::write(s / "text.png", "not an image");
    paths.push_back((s / "text.png").string());

    // Declared before both back ends, so it catches the messages of each and is destroyed after
    // them.
    LogCapture logs;
    twk_test::TestBackend b(with_jobs_dir(s / "jobs", p));
    // The third class matches nothing; its quote is there to check that the log escapes it.
    auto r = b.call("filter_files_by_objects", json{{"paths", paths}, {"classes", {"DOG", "car", "Cat\"s"}}}.dump());
    ASSERT_TRUE(r.ok) << r.text;
    // Matches come back in the order of the request, although the files are examined in parallel.
    EXPECT_EQ(json::parse(r.text), json({paths[1], paths[7]}));
    EXPECT_TRUE(logs.has("[Filter] Starting object filter: 13 files, classes=[\"DOG\", \"car\", \"Cat\\\"s\"]"));
    EXPECT_TRUE(logs.has("[Filter] Progress: 10/13"));
    EXPECT_TRUE(logs.has("[Filter] Progress: 13/13"));
    // Progress is logged at every tenth file and at the last, so 13 files give exactly two lines.
    EXPECT_EQ(logs.count("[Filter] Progress: "), 2);
    // The line lists the detector's own lower-case labels and not the caller's spelling of DOG.
    EXPECT_TRUE(logs.has("[Filter] \u2713 7.png contains: [\"car\", \"dog\"]"));
    EXPECT_TRUE(logs.has("[Filter] Completed object filter: matched 2 of 13"));
    // A file that cannot be decoded costs one log line and is left out of the answer; the command
    // still succeeds.
    EXPECT_EQ(logs.count("[Filter] Failed to open image text.png: "), 1);

    // With no classes there is nothing to filter by, so the paths come back unchanged, even that
    // of the text file.
    EXPECT_EQ(b.call("filter_files_by_objects", json{{"paths", paths}, {"classes", json::array()}}.dump()).text,
              json(paths).dump());

    // No processor is given, so detection fails for the file. That is logged and the file is
    // dropped, which makes the reply an empty list and not an error.
    twk_test::TestBackend none(with_jobs_dir(s / "jobs"));
    auto empty = none.call("filter_files_by_objects", json{{"paths", {paths[1]}}, {"classes", {"dog"}}}.dump());
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "[]");
    EXPECT_TRUE(logs.has("[Filter] Object detection failed for 1.png: YOLOX-S model not loaded"));
}

// Closing the window while the object filter waits for the AI device: it answers at once
// instead of looking at every file while the program waits for it.
TEST(ObjectFilterCommand, ClosingTheWindowStopsTheFilter) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back(write_image(s / (std::to_string(i) + ".png"), Canvas(200, 100)).string());
    LogCapture logs;
    twk_test::TestBackend b(with_jobs_dir(s / "jobs", p));
    // Held in an optional so that the lock can be released at a chosen moment in the middle of the
    // test.
    std::optional<PoisonMutex<>::Guard> gpu;
    {
        // While the test holds this lock, no detection can get the AI device, so the filter is
        // sure to be waiting when the window closes.
        auto g = b.app().gpu_lock->lock();
        ASSERT_TRUE(g.ok());
        gpu.emplace(std::move(g).value());
    }
    auto future = b.shell().start("filter_files_by_objects", json{{"paths", paths}, {"classes", {"dog"}}}.dump());
    // Closing before this line is logged might catch the command before it had begun, which is a
    // different case.
    ASSERT_TRUE(logs.wait_for("[Filter] Starting parallel object detection", 1));
    // Closing waits for running commands, so it needs a thread of its own while this one still
    // holds the lock.
    std::thread closer([&] { b.close_backend(); });
    // Waits for the stop signal for at least 30 seconds (30000 times 1 ms) before giving up, so a
    // fault ends the test instead of hanging it.
    for (int i = 0; i < 30000 && !b.app().stopping->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Kept for later instead of asserted here: a failed ASSERT would leave the test with the
    // thread still joinable, and destroying such a thread ends the whole process.
    const bool raised = b.app().stopping->is_cancelled();
    gpu.reset();
    closer.join();
    ASSERT_TRUE(raised);
    // Closing has returned, so the command must already have answered; a wait of zero checks just
    // that.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get().text, "Filter task error: Cancelled");
}

// Closing the window while a folder scan filters by objects: the detector pass under way
// ends, no further file is looked at, and the scan answers "Cancelled" instead of a list.
TEST(ScanDirectory, ClosingTheWindowStopsTheObjectFilter) {
    auto p = test_processor();
    ASSERT_TRUE(p && p->yolox_session());
    Scratch s;
    for (int i = 0; i < 8; ++i) write_image(s / (std::to_string(i) + ".png"), Canvas(300, 200).dog(10, 10, 50, 50));
    // Holds the detector at this log message so that the window closes during a pass. It is
    // declared before the back end and therefore outlives it.
    ParkAtRecord detections("AI: Detecting objects in ");
    twk_test::TestBackend b(with_jobs_dir(s / "jobs", p));
    const json args = {{"directory", s.path().string()},
                       {"filters", {{"extensions", {"png"}}, {"include_subdirectories", false}}},
                       {"filterByObjects", true},
                       {"selectedObjectClasses", {"dog"}}};
    auto future = b.shell().start("scan_directory", args.dump());
    ASSERT_TRUE(detections.wait_parked());
    // The helper's own ASSERTs return only from the helper, so this wrapper is needed to end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(close_then_release(b, detections));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Object detection task error: Cancelled");
    // One message is logged per detection, so fewer than 8 lines means that some of the eight
    // images were not looked at.
    EXPECT_LT(detections.lines("AI: Detecting objects in ").size(), 8u);
}

// Closing the window while a saved job runs: the item under way stops at its next check,
// it and the items not started are answered "Cancelled" (not failures), and the log says why.
TEST(JobRun, ClosingTheWindowAnswersTheRestCancelled) {
    Scratch s;
    fs::create_directories(s / "in");
    for (int i = 0; i < 6; ++i) write_image(s / "in" / (std::to_string(i) + ".png"), Canvas(64, 48));
    LogCapture logs;
    twk_test::BackendSetup setup = with_jobs_dir(s / "jobs");
    // Replaces the usual 2 with one worker, so that parking the first item holds back the other
    // five.
    setup.settings.max_threads = 1;
    twk_test::TestBackend b(std::move(setup));
    // The first item's start event parks it until the back end is stopping.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    // exchange() answers false only to the first event, so just one event parks. The others return
    // at once, which also matters because setting the promise a second time would throw.
    std::atomic<bool> parked{false};
    b.shell().on_emit([&](const HeadlessShell::Event& e) {
        if (e.name != "batch-progress" || parked.exchange(true)) return;
        inside.set_value();
        released.wait();
    });
    BatchJob job = BatchJob::create("j", (s / "in").string(), (s / "out").string());
    job.settings.target_format = "png";
    job.filters.extensions = {"png"};
    fs::create_directories(s / "out");
    auto future = b.shell().start("execute_batch_job", json{{"job", json::parse(*batch_job_to_json(job))}}.dump());
    // Closing starts only once the first item is known to be parked; the time limit keeps a run
    // that sends no event from waiting for ever.
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::thread closer([&] { b.close_backend(); });
    for (int i = 0; i < 30000 && !b.app().stopping->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stored and asserted after the join, since leaving the test with a joinable thread would end
    // the process.
    const bool raised = b.app().stopping->is_cancelled();
    // Must come before the join: closing waits for the running job, and that job is waiting for
    // this promise.
    release.set_value();
    closer.join();
    // The handler refers to local variables declared after the back end, which are destroyed
    // before it, so it is removed while they still exist.
    b.shell().on_emit({});
    ASSERT_TRUE(raised);

    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = future.get();
    // The command itself succeeds; the cancellation shows only in the entries for the single
    // items.
    ASSERT_TRUE(r.ok) << r.text;
    const json result = json::parse(r.text);
    EXPECT_EQ(result["total"], 6);
    EXPECT_EQ(result["successes"], 0);
    // The parked item stops at its check after the start event, like those never started.
    EXPECT_EQ(result["failures"], 0);
    // Each of the six places holds an answer in item order. Cancelled items count in total only,
    // so successes and failures are both 0 and do not add up to 6.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(result["results"][i]["Err"], "Cancelled") << i;
    // Even the item that had begun must stop before it writes a file.
    EXPECT_TRUE(fs::is_empty(s / "out"));
    EXPECT_TRUE(logs.has("Batch stopped: the window is closing"));
    // A closing window and a cancel by the user have separate messages, so the log tells which one
    // ended the job.
    EXPECT_FALSE(logs.has("Batch cancelled by user"));
}

}  // namespace
