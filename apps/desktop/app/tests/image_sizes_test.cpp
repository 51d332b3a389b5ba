// Sizes at the ends of their range (0, 1, 2^31-1, 2^32-1) on every road by which a size from
// a user, a file or the page reaches the image library: the command line's subcommands, its
// configuration and job files, saved desktop jobs, and the desktop's commands. Whatever the
// size, the program answers: with an image of a sound size, or with the command's own
// failure text. It never dies, hangs, or passes on the image library's complaint about its
// own parameters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>

#include "backend_fixture.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/process.hpp"

using namespace tarnwick;
using namespace twk_cmd_test;
using nlohmann::json;

namespace {

// The order is tied to Road::expect, whose entries are matched to these by index. A change here
// means changing each row of the table.
constexpr std::array<uint32_t, 4> kSizes = {0u, 1u, 2147483647u, 4294967295u};

// What a road answered: "WxH" of the image it made, or its failure text (for the command
// line, the exit status and what it printed on standard error).
struct Outcome {
    // Starts as a failure, so an outcome must be marked good on purpose.
    bool ok = false;
    std::string text;
};

// Decodes the whole image rather than trusting its name or header, so a damaged output counts as a
// failure. The "nothing written" text is also an expected answer in the table, for runs that
// succeed but leave out their thumbnail.
Outcome size_of_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {false, "nothing written at " + p.filename().string()};
    auto d = img::decode_file(p);
    if (!d.ok()) return {false, "unreadable output: " + d.error().full()};
    return {true, std::to_string(img::width_of(*d)) + "x" + std::to_string(img::height_of(*d))};
}

// Owns the scratch folder, the source images and one desktop backend, shared by all runs in the
// test. Runs are kept apart by their output folders, not by separate instances.
class Roads {
public:
    Roads() : backend_(setup()) {
        // This folder holds a.jpg alone, so a batch or job over it has one item and one output to
        // look for. The PNG and the mark stay outside it.
        fs::create_directories(s_ / "in");
        // 60 x 40: a JPEG (libjpeg's own decoder) and a PNG (libvips' loader); the mark is
        // tall and thin, so a mark scaled to the base's width outgrows it.
        write_image(s_ / "in" / "a.jpg", Canvas(60, 40).paint(0, 0, 30, 40, 200, 40, 40));
        write_image(s_ / "a.png", Canvas(60, 40).paint(0, 0, 30, 40, 40, 200, 40));
        write_image(s_ / "mark.png", Canvas(4, 400).paint(0, 0, 2, 400, 0, 0, 0));
    }

    fs::path operator/(const std::string& name) const { return s_ / name; }
    twk_test::TestBackend& backend() { return backend_; }

    // A fresh output folder for one run.
    fs::path out(const std::string& label, uint32_t size) {
        // Label and size together name the folder, so labels must differ between roads. Clearing
        // it first keeps an old output from passing as the result of this run.
        const fs::path dir = s_ / (label + "-" + std::to_string(size));
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }

    // The command line with the stand-in models, without a shell and with a time limit.
    Outcome cli(std::vector<std::string> args, const fs::path& written) {
        // These are arguments for env, which sets the variable for the child alone and then starts
        // the program that follows.
        std::vector<std::string> argv = {"TARNWICK_MODELS_DIR=" + models_dir().string(),
                                         std::string(TARNWICK_BINARY_DIR) + "/bin/tarnwickcli"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        // A hang turns into the text "timed out", which no row expects, so the test fails instead
        // of blocking.
        options.timeout = std::chrono::seconds(120);
        auto r = run_process("env", argv, options);
        if (!r.ok()) return {false, r.error().full()};
        if (r->timed_out) return {false, "timed out"};
        // No exit code without a timeout means that a signal ended the program. The word "signal"
        // in this text is what the last check of the test looks for.
        if (!r->exit_code) return {false, "killed by signal " + std::to_string(r->term_signal)};
        // A batch names each file's failure only in its report.
        if (*r->exit_code != 0)
            return {false, "exit " + std::to_string(*r->exit_code) + ": " + r->stderr_bytes + r->stdout_bytes};
        // An exit status of 0 is not enough: the file must exist and decode.
        return size_of_file(written);
    }

    // A desktop command; on success, the size of the file it wrote (or of its data URL).
    Outcome call(const std::string& command, const json& args, const fs::path& written = {}) {
        auto r = backend_.call(command, args.dump());
        if (!r.ok) return {false, r.text};
        // This command writes no file for the caller; the image comes back inside a JSON string.
        // It is decoded and saved so that it can be measured like the others.
        if (command == "get_thumbnail_data_url") {
            const std::string url = json::parse(r.text).get<std::string>();
            const std::string prefix = "data:image/jpeg;base64,";
            if (url.rfind(prefix, 0) != 0) return {false, "not a JPEG data URL"};
            // The decoded bytes are not a C string, so the length has to come from n. The buffer
            // belongs to the caller and is released with g_free after the copy is written.
            gsize n = 0;
            guchar* raw = g_base64_decode(url.c_str() + prefix.size(), &n);
            const fs::path file = s_ / "preview.jpg";
            twk_test::write(file, std::string(reinterpret_cast<const char*>(raw), n));
            g_free(raw);
            return size_of_file(file);
        }
        // Batch answers: the first item's own outcome.
        const json answer = json::parse(r.text);
        // A batch command can succeed as a whole while its item failed. Without this look into the
        // results, the item's reason would be lost and "nothing written" reported in its place.
        if (answer.is_object() && answer.contains("results")) {
            if (answer["results"].empty()) return {false, "no result"};
            const json& first = answer["results"][0];
            if (first.contains("Err")) return {false, first["Err"].get<std::string>()};
        }
        return size_of_file(written);
    }

private:
    // Static because it runs in the constructor's initializer list, before the backend member
    // exists.
    static twk_test::BackendSetup setup() {
        twk_test::BackendSetup b;
        b.processor = test_processor();
        b.settings.max_threads = 2;
        return b;
    }

    // Declared before the backend, so it is built first and destroyed last; the backend never
    // outlives the folder object.
    Scratch s_;
    twk_test::TestBackend backend_;
};

// Arguments of the single-image commands, which use camelCase keys, while the batch items below
// use snake_case. Each road adds the size under test to this base.
json single(Roads& r, const fs::path& out) {
    return {{"inputPath", (r / "a.png").string()}, {"outputPath", out.string()}, {"format", "png"},
            {"quality", 80}, {"preserveExif", false}, {"autoRotate", false}};
}

// Callers pass an output path without an extension: "o" comes out as "o.png", and an icon from "i"
// as "i_1x1.ico".
json item(Roads& r, const fs::path& out) {
    return {{"input_path", (r / "a.png").string()}, {"output_path", out.string()}, {"target_formats", {"png"}},
            {"quality", 80}, {"preserve_exif", false}, {"auto_rotate", false}};
}

// Both sides get the same n, so the box is square and the 60 x 40 source decides the shape of the
// thumbnail.
json thumbnail_config(uint32_t n) {
    return {{"enabled", true}, {"max_width", n}, {"max_height", n}, {"use_smart_focus", true},
            {"focus_object_classes", {"dog"}}};
}

json watermark(Roads& r, uint32_t scale) {
    return {{"image_path", (r / "mark.png").string()}, {"position", "center"}, {"opacity", 50},
            {"scale_percent", scale}};
}

// A saved desktop job over the input folder, as the desktop writes it.
std::string saved_job(Roads& r, const fs::path& out, const std::function<void(BatchJob&)>& edit) {
    BatchJob job = BatchJob::create("sizes", (r / "in").string(), out.string());
    job.settings.target_format = "png";
    job.filters.extensions = {"jpg"};
    // The edit runs after the defaults, so it can override any of them.
    edit(job);
    return *batch_job_to_json(job);
}

// `batch` over the input folder into a fresh folder, with `options`; the outcome is that of
// the file `written` under the output folder.
Outcome run_batch(Roads& r, const std::string& label, uint32_t n, std::vector<std::string> options,
                  const fs::path& written) {
    // The written path is relative to the fresh folder, which is not known to the caller
    // beforehand.
    const fs::path o = r.out(label, n);
    std::vector<std::string> args = {"batch", "-i", (r / "in").string(), "-o", o.string()};
    args.insert(args.end(), options.begin(), options.end());
    return r.cli(args, o / written);
}

// `job` on a jobs file whose one job converts the input folder with `settings` (YAML lines);
// the outcome is that of the file `written` under the job's output folder.
Outcome run_jobs_file(Roads& r, const std::string& label, uint32_t n, const std::string& settings,
                      const fs::path& written) {
    const fs::path o = r.out(label, n);
    // The caller's settings go in verbatim below quality, so they must be indented by six spaces
    // and end with a newline to stay inside the settings block. The jobs file lies beside the
    // output folder "out", not in it.
    twk_test::write(o / "jobs.yaml", "jobs:\n  - id: sizes\n    name: sizes\n    input_directory: " +
                                         (r / "in").string() + "\n    output_directory: " + (o / "out").string() +
                                         "\n    settings:\n      target_format: png\n      quality: 80\n" +
                                         settings + "    filters:\n      extensions: [jpg]\n");
    return r.cli({"job", "-c", (o / "jobs.yaml").string(), "sizes"}, o / "out" / written);
}

// Every size of a saved job set to n.
void set_job_sizes(BatchJob& j, uint32_t n) {
    // Sets the cap, the exact target and the thumbnail box at once. For 0 the cap's refusal is the
    // one expected; for the large sizes it is the failed resize to the target.
    j.settings.max_width = n;
    j.settings.enable_target_resize = true;
    j.settings.target_resize_width = n;
    j.settings.generate_thumbnails = true;
    j.settings.thumbnail_max_width = n;
    j.settings.thumbnail_max_height = n;
}

struct Road {
    std::string name;
    // Takes the shared Roads and one size, does one complete run and reports what came out.
    std::function<Outcome(Roads&, uint32_t)> run;
    // Per size of kSizes: "WxH" of the image made, or a part of the failure text.
    std::array<std::string, 4> expect;
};

TEST(ImageSizes, EveryRoadAnswersEverySizeSoundly) {
    Roads r;
    // The argument parser's refusal, before the command starts. Rows that expect a longer message
    // for 0 or 1 show values that pass the parser and are stopped by a later check.
    const std::string usage = "exit 2: error: invalid value";
    const std::string too_big = "exceeds format limit";
    const std::vector<Road> roads = {
        // ---- command line ---------------------------------------------------------------
        {"convert --max-width",
         [](Roads& r, uint32_t n) {
             // A width of 1 leaves a height of 40 / 60 = 0.67, which is cut to 0 and refused as
             // 1x0. The large values are mere caps, so the image keeps its 60x40.
             const fs::path o = r.out("cmw", n) / "o.png";
             return r.cli({"convert", (r / "in" / "a.jpg").string(), o.string(), "-w", std::to_string(n)}, o);
         },
         {"max_width must be > 0", "Calculated invalid target dimensions: 1x0", "60x40", "60x40"}},
        {"convert --max-height",
         [](Roads& r, uint32_t n) {
             // A height of 1 gives a width of 60 / 40 = 1.5, cut to 1, so this direction yields an
             // image where the width road fails.
             const fs::path o = r.out("cmh", n) / "o.png";
             return r.cli({"convert", (r / "a.png").string(), o.string(), "-H", std::to_string(n)}, o);
         },
         {"max_height must be > 0", "1x1", "60x40", "60x40"}},
        {"convert --icon-sizes",
         [](Roads& r, uint32_t n) {
             // The program puts the size into the icon's file name: i.png with size 1 becomes
             // i_1x1.ico.
             const fs::path o = r.out("cic", n);
             return r.cli({"convert", (r / "a.png").string(), (o / "i.png").string(), "--icon-sizes",
                           std::to_string(n)},
                          o / ("i_" + std::to_string(n) + "x" + std::to_string(n) + ".ico"));
         },
         {"Invalid ICO dimensions 0x0", "1x1", "Invalid ICO dimensions 2147483647x2147483647",
          "Invalid ICO dimensions 4294967295x4294967295"}},
        {"convert --watermark-scale",
         [](Roads& r, uint32_t n) {
             // One percent of the 60 pixel base is 0.6, which is cut to a mark width of 0. That is
             // why the smallest percentage in range still fails.
             const fs::path o = r.out("cws", n) / "o.png";
             return r.cli({"convert", (r / "a.png").string(), o.string(), "--watermark-image",
                           (r / "mark.png").string(), "--watermark-scale", std::to_string(n)},
                          o);
         },
         {"Watermark scale must be 1-100%, got: 0", "Calculated watermark width is 0", usage, usage}},
        {"batch --target-width",
         [](Roads& r, uint32_t n) {
             // A target is an exact size and not a cap, so the large values ask for a real
             // enlargement and fail. With 1, the height of 0.67 comes out as 1 here, not as 0.
             return run_batch(r, "btw", n, {"-f", "png", "--target-width", std::to_string(n)}, "a.png");
         },
         {"target_width must be > 0", "1x1", "Resize operation failed", "Resize operation failed"}},
        {"batch --target-height",
         [](Roads& r, uint32_t n) {
             // The width of 1.5 comes out as 2, where the cap on convert gave 1. The output is a
             // JPEG, so the large sizes run into that format's limit on its sides.
             return run_batch(r, "bth", n, {"-f", "jpg", "--target-height", std::to_string(n)}, "a.jpg");
         },
         {"target_height must be > 0", "2x1", too_big, too_big}},
        {"batch --thumbnail-max-width/height",
         [](Roads& r, uint32_t n) {
             // A failed thumbnail does not fail the batch: the exit status is 0 and the thumbnail
             // is simply absent, hence "nothing written". The name a_thumb.jpg holds although the
             // batch converts to PNG.
             const std::string side = std::to_string(n);
             return run_batch(r, "btn", n,
                              {"-f", "png", "--generate-thumbnails", "--thumbnail-max-width", side,
                               "--thumbnail-max-height", side},
                              fs::path("thumbnails") / "a_thumb.jpg");
         },
         {"nothing written", "1x1", "nothing written", "nothing written"}},
        {"batch --ai-upscale-factor",
         [](Roads& r, uint32_t n) {
             return run_batch(r, "bup", n, {"-f", "png", "--ai-upscale", "--ai-upscale-factor", std::to_string(n)},
                              "a.png");
         },
         {"Upscale factor must be 2 or 4, got 0", "Upscale factor must be 2 or 4, got 1", usage, usage}},
        {"thumbnail -w -h",
         [](Roads& r, uint32_t n) {
             // Here -h is the height, not a request for help. This command refuses sides above
             // 8192 itself, before any resize is tried.
             const fs::path o = r.out("thw", n) / "t.png";
             return r.cli({"thumbnail", (r / "in" / "a.jpg").string(), o.string(), "-w", std::to_string(n), "-h",
                           std::to_string(n), "-c", "center", "-f", "png"},
                          o);
         },
         {"Width and height must be greater than 0", "1x1", "Thumbnail dimensions must be <= 8192px",
          "Thumbnail dimensions must be <= 8192px"}},
        {"thumbnail --wm-scale",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("tws", n) / "t.png";
             // One percent is below one pixel for the 50 pixel thumbnail just as for the 60 pixel
             // source, so the mark's width is again 0.
             return r.cli({"thumbnail", (r / "a.png").string(), o.string(), "-w", "50", "-h", "50", "-f", "png", "--watermark",
                           (r / "mark.png").string(), "--wm-scale", std::to_string(n)},
                          o);
         },
         {"Watermark scale must be 1-100%, got: 0", "Calculated watermark width is 0", usage, usage}},
        {"thumbnail --ai-upscale",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("tup", n) / "t.png";
             return r.cli({"thumbnail", (r / "a.png").string(), o.string(), "-w", "50", "-h", "50", "-f", "png",
                           "--ai-upscale", std::to_string(n)},
                          o);
         },
         {"AI upscale factor must be 2 or 4", "AI upscale factor must be 2 or 4", usage, usage}},
        {"ai-upscale --scale",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("aup", n) / "u.png";
             // This option lets the full 32-bit range through the parser, so even the largest
             // value reaches the factor check and is named in its message, unlike
             // --ai-upscale-factor on batch.
             return r.cli({"ai-upscale", (r / "a.png").string(), o.string(), "-s", std::to_string(n)}, o);
         },
         {"Upscale factor must be 2 or 4, got 0", "Upscale factor must be 2 or 4, got 1",
          "Upscale factor must be 2 or 4, got 2147483647", "Upscale factor must be 2 or 4, got 4294967295"}},
        {"batch -c (max_width, target_width)",
         [](Roads& r, uint32_t n) {
             // Both keys get n. With 1 the exact target wins through as 1x1, where the cap alone
             // would have failed as 1x0; with the large values the target fails, where the cap
             // alone would have kept 60x40.
             const fs::path cfg = r / ("c-" + std::to_string(n) + ".yaml");
             twk_test::write(cfg, "target_format: png\nquality: 80\nmax_width: " + std::to_string(n) +
                                      "\ntarget_width: " + std::to_string(n) + "\n");
             return run_batch(r, "bcf", n, {"-c", cfg.string()}, "a.png");
         },
         {"max_width must be > 0", "1x1", "Resize operation failed", "Resize operation failed"}},
        {"job -c (thumbnail box)",
         [](Roads& r, uint32_t n) {
             const std::string v = std::to_string(n);
             // A box side of 0 is answered like 1. For 2147483647 the height is two thirds of it,
             // 1431655764.67, rounded to 1431655765; for 4294967295 it is exactly 2863311530.
             // Unlike in batch, the thumbnail's failure is reported, and the thumbnail keeps the
             // name a.png.
             return run_jobs_file(r, "jth", n, "      thumbnail: {enabled: true, width: " + v + ", height: " + v + "}\n",
                                  fs::path("thumbnails") / "a.png");
         },
         {"1x1", "1x1", "Cannot resize to 2147483647x1431655765", "Cannot resize to 4294967295x2863311530"}},
        {"job -c (watermark scale)",
         [](Roads& r, uint32_t n) {
             // The mark's scale comes from the file, so a value too large is refused when the file
             // is read, without the parser's usage text. 0 and 1 fail later, when the mark is
             // applied.
             return run_jobs_file(r, "jwm", n,
                                  "      watermark: {image_path: " + (r / "mark.png").string() +
                                      ", scale: " + std::to_string(n) + "}\n",
                                  "a.png");
         },
         {"Watermark application failed", "Watermark application failed", "invalid value", "invalid value"}},
        {"job -c (upscale scale, max_height)",
         [](Roads& r, uint32_t n) {
             const std::string v = std::to_string(n);
             // max_height gets n as well, but the text expected is that of the factor, even for 0.
             return run_jobs_file(r, "jup", n, "      max_height: " + v + "\n      ai_operations: {upscale: {scale: " + v + "}}\n",
                                  "a.png");
         },
         {"Upscale factor must be 2 or 4, got 0", "Upscale factor must be 2 or 4, got 1",
          "Upscale factor must be 2 or 4, got 2147483647", "Upscale factor must be 2 or 4, got 4294967295"}},
        {"job-file (saved job: max and target width, thumbnails)",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("jfi", n);
             // The saved job lies next to the output folder, and its own settings carry the sizes;
             // the command line passes nothing but the path.
             twk_test::write(o / "job.json", saved_job(r, o / "out", [n](BatchJob& j) { set_job_sizes(j, n); }));
             return r.cli({"job-file", (o / "job.json").string()}, o / "out" / "a.png");
         },
         {"max_width must be > 0", "1x1", "Resize operation failed", "Resize operation failed"}},
        // ---- desktop --------------------------------------------------------------------
        {"get_thumbnail_data_url on a JPEG",
         [](Roads& r, uint32_t n) {
             // A side of 0 counts as 1. The large sizes are not caps here: the command tries to
             // enlarge to them and fails while it makes the thumbnail.
             return r.call("get_thumbnail_data_url", {{"path", (r / "in" / "a.jpg").string()}, {"maxSize", n}});
         },
         {"1x1", "1x1", "Failed to encode thumbnail: Cannot resize to", "Failed to encode thumbnail: Cannot resize to"}},
        {"get_thumbnail_data_url on a PNG",
         [](Roads& r, uint32_t n) {
             // The same sizes through the other decoder, which must give the same answers.
             return r.call("get_thumbnail_data_url", {{"path", (r / "a.png").string()}, {"maxSize", n}});
         },
         {"1x1", "1x1", "Failed to encode thumbnail: Cannot resize to", "Failed to encode thumbnail: Cannot resize to"}},
        {"generate_thumbnail",
         [](Roads& r, uint32_t n) {
             // Calls the backend directly, because the output path is not chosen by the caller and
             // has to be read from the answer.
             auto got = r.backend().call("generate_thumbnail", json{{"imagePath", (r / "a.png").string()},
                                                                    {"maxWidth", n}, {"maxHeight", n}}
                                                                   .dump());
             if (!got.ok) return Outcome{false, got.text};
             // The cached file has no extension; its size is in the answer.
             const json t = json::parse(got.text);
             const std::string answered =
                 std::to_string(t["thumb_width"].get<uint32_t>()) + "x" + std::to_string(t["thumb_height"].get<uint32_t>());
             // Without an extension the format cannot be told from the name, so the WebP decoder
             // is named. The stored size must equal the answered one, or the row fails with both
             // sizes in its text. The 150x100 expected for 0 and the large values is 60x40
             // enlarged 2.5 times, so those sizes are not used as given.
             const auto header = img::read_header_as(t["thumbnail_path"].get<std::string>(), img::Decoder::WebP);
             if (!header.ok()) return Outcome{false, header.error().full()};
             const std::string stored = std::to_string(header->width) + "x" + std::to_string(header->height);
             return stored == answered ? Outcome{true, stored} : Outcome{false, answered + " answered, " + stored + " stored"};
         },
         {"150x100", "1x1", "150x100", "150x100"}},
        {"convert_single_image maxWidth",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dsi", n) / "o.png";
             json a = single(r, o);
             // The same arithmetic as on the command line: a width of 1 would need a height of 0,
             // and the large values leave the image alone.
             a["maxWidth"] = n;
             return r.call("convert_single_image", a, o);
         },
         {"Conversion error: Configuration validation failed", "Conversion error: Resize operation failed", "60x40",
          "60x40"}},
        {"convert_single_image watermark scale",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dsw", n) / "o.png";
             json a = single(r, o);
             // The message stops at the general reason, so 0 and 1 look alike here, although one
             // is out of range and the other gives a mark of no width.
             a["watermark"] = watermark(r, n);
             return r.call("convert_single_image", a, o);
         },
         {"Conversion error: Watermark application failed", "Conversion error: Watermark application failed",
          "invalid", "invalid"}},
        {"convert_single_image thumbnail box",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dst", n) / "o.png";
             json a = single(r, o);
             a["thumbnailConfig"] = thumbnail_config(n);
             const Outcome converted = r.call("convert_single_image", a, o);
             // The conversion is judged first, and its failure is passed on. After that a missing
             // thumbnail counts, which this command places beside the output and not in a
             // thumbnails folder.
             return converted.ok ? size_of_file(o.parent_path() / "o_thumb.jpg") : converted;
         },
         {"nothing written", "1x1", "nothing written", "nothing written"}},
        {"convert_single_image_with_ai targetWidth/Height",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dta", n) / "o.png";
             json a = single(r, o);
             // With both sides given there is no ratio to keep, so a height of 1 yields exactly
             // 7x1. The AI steps are off to leave the resize alone under test.
             a["targetWidth"] = 7;
             a["targetHeight"] = n;
             a["aiConfig"] = {{"smart_crop", false}, {"privacy_blur", false}};
             return r.call("convert_single_image_with_ai", a, o);
         },
         {"AI conversion error: Configuration validation failed", "7x1", "Resize operation failed",
          "Resize operation failed"}},
        {"convert_batch_images icon sizes",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dic", n);
             json i = item(r, o / "i");
             i["icon_generation"] = {{"enabled", true}, {"sizes", {n}}};
             const std::string side = std::to_string(n);
             // The command answers for the batch, so the icon's failure is found in the first
             // result's Err entry.
             return r.call("convert_batch_images", {{"items", {i}}}, o / ("i_" + side + "x" + side + ".ico"));
         },
         {"Icon generation failed", "1x1", "Icon generation failed", "Icon generation failed"}},
        {"convert_files_with_progress target width, thumbnail box",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dfp", n);
             json i = item(r, o / "o");
             i["target_width"] = n;
             // The thumbnail box gets the same n, but the file measured is the main image, so the
             // expected texts are those of the target width.
             i["thumbnail_config"] = thumbnail_config(n);
             return r.call("convert_files_with_progress", {{"items", {i}}}, o / "o.png");
         },
         {"Configuration validation failed", "1x1", "Resize operation failed", "Resize operation failed"}},
        {"convert_files_with_progress upscale factor",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dfu", n);
             json i = item(r, o / "o");
             // With a factor of 0 or 1 the output keeps the source's 60x40, where batch on the
             // command line refuses the same factors.
             i["ai_upscale"] = true;
             i["ai_upscale_factor"] = n;
             return r.call("convert_files_with_progress", {{"items", {i}}}, o / "o.png");
         },
         // Any factor but 2 or 4 skips the step.
         {"60x40", "60x40", "invalid", "invalid"}},
        {"ai_upscale_image scaleFactor",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dau", n) / "u.png";
             // All four sizes end in the command's own check, so the argument itself takes the
             // whole 32-bit range.
             return r.call("ai_upscale_image",
                           {{"inputPath", (r / "a.png").string()}, {"outputPath", o.string()}, {"scaleFactor", n}}, o);
         },
         {"Scale factor must be 2 or 4", "Scale factor must be 2 or 4", "Scale factor must be 2 or 4",
          "Scale factor must be 2 or 4"}},
        {"execute_batch_job (saved job: max width, target width, thumbnails)",
         [](Roads& r, uint32_t n) {
             const fs::path o = r.out("dej", n);
             // The saved text is parsed back, since the command takes the job as an object. The
             // same settings as for job-file write a_optimized.png here, straight into the output
             // folder.
             const json job = json::parse(saved_job(r, o, [n](BatchJob& j) { set_job_sizes(j, n); }));
             return r.call("execute_batch_job", {{"job", job}}, o / "a_optimized.png");
         },
         {"Configuration validation failed", "1x1", "Resize operation failed", "Resize operation failed"}},
    };
    for (const Road& road : roads) {
        for (size_t k = 0; k < kSizes.size(); ++k) {
            // All rows fail at the same few lines below, so the trace is what tells which road and
            // size went wrong.
            SCOPED_TRACE(road.name + " with " + std::to_string(kSizes[k]));
            const Outcome got = road.run(r, kSizes[k]);
            const std::string& want = road.expect[k];
            // An expected text made of digits and "x" alone, such as "60x40", asks for an image of
            // that size; anything else is a part of a failure text. The cast keeps isdigit defined
            // for negative char values.
            const bool want_image = !want.empty() && std::isdigit(static_cast<unsigned char>(want[0])) &&
                                    want.find_first_not_of("0123456789x") == std::string::npos;
            if (want_image) {
                EXPECT_TRUE(got.ok) << got.text;
                EXPECT_EQ(got.text, want);
            } else {
                // Expectations, not assertions, so one bad answer does not hide the roads after
                // it.
                EXPECT_FALSE(got.ok) << got.text;
                EXPECT_THAT(got.text, ::testing::HasSubstr(want));
            }
            // The image library's own words about its parameters never reach the user.
            EXPECT_THAT(got.text, ::testing::Not(::testing::HasSubstr("parameter")));
            EXPECT_THAT(got.text, ::testing::Not(::testing::HasSubstr("out of range")));
            // Catches "killed by signal" from a crashed command line, even if the rest of the text
            // happened to match.
            EXPECT_THAT(got.text, ::testing::Not(::testing::HasSubstr("signal")));
        }
    }
}

}  // namespace
