#include "tarnwick/batch/batch_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ai_test_support.hpp"
#include "image_test_util.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/platform/system_probe.hpp"

namespace tarnwick {
namespace {

using img::PixelLayout;
using namespace testutil;

// What a run told, in the order it told it (one worker: a fixed order).
struct Record : BatchRunSink {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(std::size_t)> on_start;
    void add(std::string line) {
        std::lock_guard l(m);
        lines.push_back(std::move(line));
    }
    void started(std::size_t i) override {
        add("start " + std::to_string(i));
        if (on_start) on_start(i);
    }
    void finished(std::size_t i, const Result<ConversionResult>& r) override {
        add("end " + std::to_string(i) + " " + (r.ok() ? std::string("ok") : r.error().full()));
    }
    void stopped(std::size_t i) override { add("stop " + std::to_string(i)); }
};

// An AI step that takes its time: the cancel request comes while it runs.
class CancelDuringStep : public FileAi {
public:
    explicit CancelDuringStep(CancelToken& cancel) : cancel_(cancel) {}
    Result<img::Image> upscale(const img::Image& image, uint32_t, const CancelToken*,
                               const ProgressSink&) const override {
        cancel_.request();
        return image;
    }
    Result<img::Image> blur_background(const img::Image& i, float, const CancelToken*) const override { return i; }
    Result<img::Image> remove_background(const img::Image& i, std::optional<float>, const CancelToken*) const override {
        return i;
    }
    Result<img::Image> smart_crop(const img::Image& i, const CancelToken*) const override { return i; }
    Result<img::Image> privacy_blur(const img::Image& i, float, std::optional<float>,
                                    const CancelToken*) const override {
        return i;
    }

private:
    CancelToken& cancel_;
};

std::vector<BatchRunFile> pngs(const fs::path& dir, std::size_t n) {
    std::vector<BatchRunFile> files(n);
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path in = dir / ("in" + std::to_string(i) + ".png");
        write_bytes(in, *img::encode_png(pattern(8, 6, PixelLayout::Rgb8)));
        ProcessFileRequest r;
        r.conversion.input_path = in;
        r.conversion.output_path = dir / ("out" + std::to_string(i));
        r.conversion.target_formats = {OutputFormat::Png};
        files[i].input = in;
        files[i].request = std::move(r);
    }
    return files;
}

TEST(BatchRun, ThreadCountKeepsToTheFilesAndTheCap) {
    const std::size_t cpus = usable_processor_count();
    const struct {
        std::uint64_t requested;
        std::size_t files, cap, threads;
    } cases[] = {
        {0, 1000, 0, cpus},
        {0, 1, 0, 1},
        {1, 0, 0, 1},
        {3, 2, 0, std::min<std::size_t>(2, cpus)},
        {UINT64_MAX, 2, 0, std::min<std::size_t>(2, cpus)},
        {UINT64_MAX, 1000, 0, cpus},
        {cpus + 5, 1000, 0, cpus},
        {12, 1000, 8, std::min<std::size_t>(8, cpus)},
        {1, 1000, 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_thread_count(c.requested, c.files, c.cap), c.threads)
            << c.requested << " asked, " << c.files << " files, cap " << c.cap;
}

// A file that finds the token raised as it begins stops there: it is neither a success nor a
// failure, and no file after it starts. A file that fails unread is told without a start.
TEST(BatchRun, AStoppedFileEndsTheRunWithoutBeingCounted) {
    Scratch dir;
    auto files = pngs(dir.dir.path(), 6);
    files[1].request = Error("Unsupported format: heic");
    CancelToken cancel;
    Record sink;
    sink.on_start = [&](std::size_t i) {
        if (i == 3) cancel.request();
    };
    BatchRunOptions options;
    options.threads = 1;
    options.cancel = &cancel;
    auto totals = run_batch_files(files, options, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 0", "end 0 ok", "end 1 Unsupported format: heic", "start 2",
                                                    "end 2 ok", "start 3", "stop 3"}));
    EXPECT_EQ(totals->succeeded, 2u);
    EXPECT_EQ(totals->failed, 1u);
    EXPECT_EQ(totals->stopped, 1u);
    EXPECT_EQ(totals->not_started, 2u);
    EXPECT_FALSE(totals->completed());
    EXPECT_FALSE(fs::exists(dir / "out3.png"));
}

// A cancel request that comes while a file's AI step runs stops the file before its next
// stage: a failure "Cancelled" where stops after a start count, else only a stop.
TEST(BatchRun, AFileStoppedBetweenItsStagesCountsAsTheRunSays) {
    for (const bool counted : {true, false}) {
        Scratch dir;
        auto files = pngs(dir.dir.path(), 2);
        for (auto& f : files) f.request->ai.upscale_factor = 2;
        CancelToken cancel;
        CancelDuringStep ai(cancel);
        Record sink;
        BatchRunOptions options;
        options.threads = 1;
        options.cancel = &cancel;
        options.ai = &ai;
        options.count_stops_after_start = counted;
        auto totals = run_batch_files(files, options, sink);
        ASSERT_TRUE(totals.ok());
        // Counted, the file is a failure and the next one stops as it begins.
        EXPECT_EQ(sink.lines, counted ? (std::vector<std::string>{"start 0", "end 0 Cancelled", "start 1", "stop 1"})
                                      : (std::vector<std::string>{"start 0", "stop 0"}))
            << counted;
        EXPECT_EQ(totals->failed, counted ? 1u : 0u);
        EXPECT_EQ(totals->stopped, 1u);
        EXPECT_EQ(totals->not_started, counted ? 0u : 1u);
        EXPECT_FALSE(fs::exists(dir / "out0.png"));
    }
}

// The folder an output goes into is made as its file begins; one that cannot be made fails
// that file alone with the system's text.
TEST(BatchRun, OutputFoldersAreMadeAsTheirFilesBegin) {
    Scratch dir;
    auto files = pngs(dir.dir.path(), 2);
    write_bytes(dir / "blocked", {1});
    files[0].request->conversion.output_path = dir / "a" / "b" / "out0";
    files[0].make_folder = dir / "a" / "b";
    files[1].request->conversion.output_path = dir / "blocked" / "out1";
    files[1].make_folder = dir / "blocked";
    Record sink;
    BatchRunOptions options;
    options.threads = 1;
    auto totals = run_batch_files(files, options, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "out0.png"));
    std::error_code ec;
    fs::create_directories(dir / "blocked", ec);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 0", "end 0 ok", "start 1", "end 1 " + ec.message()}));
}

// A folder run with its own scan and a thumbnails pass: what it tells of both.
struct FolderRecord : FolderBatchSink {
    std::vector<std::string> lines;
    void found(const std::vector<fs::path>& files) override {
        std::vector<std::string> names;  // in the folder's order, which varies
        for (const auto& f : files) names.push_back(" " + f.filename().string());
        std::sort(names.begin(), names.end());
        std::string line = "found";
        for (const auto& n : names) line += n;
        lines.push_back(line);
    }
    void conversion_finished(const BatchRunTotals& t) override {
        lines.push_back(fmt::format("converted {}, failed {}", t.succeeded, t.failed));
    }
    void thumbnails_started() override { lines.push_back("thumbnails"); }
    void thumbnails_finished(const Result<std::size_t>& made) override {
        lines.push_back(made.ok() ? "made " + std::to_string(*made) : "thumbnails failed: " + made.error().message());
    }
};

TEST(FolderBatch, ItsOwnScanAndTheThumbnailsPassAfterACompleteRun) {
    struct Case {
        const char* name;
        // Files of the input folder; "bad.png" does not decode, "thumbnails" is a file in the
        // output folder where the pass would make its folder.
        std::vector<std::string> inputs;
        bool thumbnails;
        std::vector<std::string> told;
        bool nothing_found;
    };
    const std::vector<Case> cases = {
        {"an earlier output inside the input is not read", {"a.png", "b.png"}, false,
         {"found a.png b.png", "converted 2, failed 0"}, false},
        {"nothing to convert", {}, true, {"found"}, true},
        {"every file converted: the pass runs", {"a.png", "b.png"}, true,
         {"found a.png b.png", "converted 2, failed 0", "thumbnails", "made 2"}, false},
        {"the pass's own failure is told", {"a.png", "thumbnails"}, true,
         {"found a.png", "converted 1, failed 0", "thumbnails",
          "thumbnails failed: Failed to create thumbnails directory"},
         false},
        {"a failed file: no pass", {"a.png", "bad.png"}, true, {"found a.png bad.png", "converted 1, failed 1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const fs::path in = dir / "in", out = in / "out";
        fs::create_directories(out);
        // Left by an earlier run: a rerun into the same folder does not convert it.
        write_bytes(out / "a.png", *img::encode_png(pattern(8, 6, PixelLayout::Rgb8)));
        for (const auto& name : c.inputs) {
            if (name == "thumbnails")
                write_bytes(out / name, {1});
            else if (name == "bad.png")
                write_bytes(in / name, {1, 2, 3});
            else
                write_bytes(in / name, *img::encode_png(pattern(32, 24, PixelLayout::Rgb8)));
        }
        FolderBatchRequest r;
        r.input_dir = in;
        r.output_dir = out;
        r.scan = FolderScan{true, std::nullopt};
        r.format = ImageFormat::Png;
        r.threads = 1;
        r.models_dir = twk_ai_test::models_dir();
        FolderRecord sink;
        if (c.thumbnails) r.folder_thumbnails = FolderThumbnailPass{16, 16, [] { return DetectionOptions{}; }, nullptr};
        auto run = run_folder_batch(r, sink);
        ASSERT_TRUE(run.ok()) << run.error().full();
        EXPECT_EQ(run->nothing_found, c.nothing_found);
        EXPECT_EQ(sink.lines, c.told);
    }
}

}  // namespace
}  // namespace tarnwick
