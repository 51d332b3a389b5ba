// Every desktop command that takes arguments, called through a headless shell with valid and
// invalid arguments; prints one line per call (command, arguments, outcome, answer text) and
// then the files the calls wrote, with their sizes and a hash of their bytes. Two builds of the
// back end give the same output when they read the page's arguments alike and their handlers
// do the same work, so the output of one build is compared with another's byte for byte
// (bench/desktop_command_corpus.sh).
//
// The invalid calls are made from the command table's own description (each key left out, null,
// and given values of every kind); the valid calls are written out below. Paths under the
// private work folder are written as <D>, and dates as <T>, so that runs compare.
//
// usage: desktop_command_corpus <empty work folder> [models folder]
// (with a models folder, e.g. the build's stand-in models, the AI steps run; without, the AI
// commands answer that their model is not loaded)

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_backend.hpp"
#include "headless_shell.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/jobs/batch_job.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tarnwick;
using namespace tarnwick::desktop;

namespace {

// The absolute work folder, set by main before the first call is recorded and read by normalise.
// It must not be empty: an empty text is found at every position, so the replacement loop would
// never end.
std::string work_dir;

std::string normalise(std::string text) {
    // Paths can reach an answer JSON-escaped or not; the work folder holds no character JSON
    // escapes, so one replacement covers both.
    for (std::size_t at = text.find(work_dir); at != std::string::npos; at = text.find(work_dir, at))
        text.replace(at, work_dir.size(), "<D>");
    // Static, so the pattern is compiled once and not for each recorded line. The fraction and the
    // zone are optional, but a date without a time of day is left as it is.
    static const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?)");
    return std::regex_replace(text, date, "<T>");
}

// Makes one call, waits for its result and prints it as four columns parted by tabs. The arguments
// are normalised as well as the answer, because the valid calls carry absolute paths. An unhandled
// command is kept apart from one that answered with an error.
void record(HeadlessShell& shell, const std::string& command, const std::string& args) {
    auto r = shell.call(command, args);
    std::printf("%s\t%s\t%s\t%s\n", command.c_str(), normalise(args).c_str(),
                !r.handled ? "unhandled" : (r.ok ? "ok" : "err"), normalise(r.text).c_str());
}

// A value of the declared shape, so that the other keys of a call are read as far as they can be.
json sample_of(const json& shape) {
    // A simple shape is a JSON text and a compound one is an object. Comparing an object with a
    // text gives false, not an error, so these tests can come first.
    if (shape == "text") return "t";
    if (shape == "number") return 1;
    if (shape == "boolean") return true;
    // An empty list is enough here; the declared shape of its elements is not looked at.
    if (shape.is_object() && shape.contains("list")) return json::array();
    if (shape.is_object() && shape.contains("record")) {
        json r = json::object();
        // Required keys get 1 whatever their own kind, and the others are left out: {"a":
        // "required", "b": "optional"} gives {"a": 1}. The nested value can therefore still be of
        // the wrong kind.
        for (const auto& [k, sort] : shape["record"].items())
            if (sort == "required") r[k] = 1;
        return r;
    }
    return json::object();
}

// The numbers step over the integer widths: 300 does not fit in 8 bits, 70000 not in 16,
// 4294967296 is one past the largest unsigned 32-bit value, and 1e39 is beyond the range of a
// float. The list is built at the first call and then shared by reference.
const std::vector<json>& every_kind() {
    static const std::vector<json> values = {
        true, 7, -1, 1.5, 300, 70000, 4294967296ull, -4294967296ll, 1e39, "x", "", json::array(), json::array({1}),
        json::object(), json{{"a", 1}}, nullptr};
    return values;
}

// Prints 10 lines for the whole argument body and 17 for each declared key (one without the key,
// 16 with other values), so a command with two keys gives 44 lines. Some of these calls can be
// valid, since the 16 values also include ones of the right kind.
void invalid_calls(HeadlessShell& shell, const std::string& command, const json& declared) {
    // The first body is an object without keys, the next four are valid JSON but no object, and
    // the last two break off and do not parse.
    for (const char* body : {"{}", "[]", "5", "\"x\"", "null", "{", "{\"a\":"}) record(shell, command, body);
    // This call has no argument text to print, so the line is written here instead of by record,
    // with "<bytes>" keeping the argument column in place.
    auto bytes = shell.call_bytes(command);
    std::printf("%s\t<bytes>\t%s\t%s\n", command.c_str(), bytes.ok ? "ok" : "err", normalise(bytes.text).c_str());

    // The starting point of the calls below: each required key with a sample value and no optional
    // key. Every later call changes one thing in a copy of it, so a different answer points to
    // that one key.
    json base = json::object();
    for (const auto& a : declared)
        if (a["required"].get<bool>()) base[a["key"].get<std::string>()] = sample_of(a["shape"]);
    record(shell, command, base.dump());
    json extra = base;
    extra["unknownKey"] = 1;
    record(shell, command, extra.dump());
    for (const auto& a : declared) {
        const std::string key = a["key"];
        json without = base;
        // Erasing an optional key, which the base does not hold, changes nothing, so for such a
        // key this call repeats the base call.
        without.erase(key);
        record(shell, command, without.dump());
        for (const auto& v : every_kind()) {
            json with = base;
            // Replaces the sample of a required key, or adds the optional key to the base.
            with[key] = v;
            record(shell, command, with.dump());
        }
    }
}

// Paints a gradient from the coordinates alone, so the pixels are the same in each run, and
// encodes it for the given path; main also uses it for b.jpg. A failure ends the program, because
// the later calls need these inputs.
void write_png(const fs::path& path, uint32_t w, uint32_t h, bool alpha) {
    // Widening before the multiplication keeps the byte count from being worked out in 32 bits.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Red grows from left to right and green from top to bottom: x = 32 of 64 gives 32 *
            // 255 / 64 = 127. Blue wraps at 256: x + y = 40 gives 280, stored as 24.
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x + y) * 7), p[3] = 255;
            // Only the left third gets varying alpha, from fully clear in the top row downwards.
            // At a width of 64 that is columns 0 to 20, and row 24 of 48 has alpha 127.
            if (alpha && x < w / 3) p[3] = uint8_t(y * 255 / h);
        }
    auto bytes = img::encode_for_path(img::from_rgba8(px.data(), w, h), path, {});
    // The order of the tests matters: the bytes are only taken out once the encoding is known to
    // have worked.
    if (!bytes.ok() || !img::write_file_atomic(path, *bytes).ok()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The valid calls: each command's main paths, with the optional keys given and left out.
std::vector<std::pair<std::string, json>> valid_calls(const fs::path& d) {
    const std::string in = (d / "in" / "a.png").string();
    const std::string jpg = (d / "in" / "b.jpg").string();
    const std::string mark = (d / "in" / "mark.png").string();
    // Results go under the out folder because main lists and hashes just that folder at the end; a
    // file written elsewhere would not show in the output.
    auto out = [&](const std::string& name) { return (d / "out" / name).string(); };
    const json wm = {{"image_path", mark}, {"position", "top-left"}, {"opacity", 50}, {"scale_percent", 20}};
    const json thumb = {{"enabled", true}, {"max_width", 16}, {"max_height", 16}, {"use_smart_focus", false},
                        {"focus_object_classes", json::array()}};
    const json no_ai = {{"smart_crop", false}, {"privacy_blur", false}};
    const json item = {{"input_path", in}, {"output_path", out("batch-a")}, {"target_formats", {"webp", "png"}},
                       {"quality", 70}, {"max_width", 40}, {"max_height", nullptr}, {"preserve_exif", false},
                       {"auto_rotate", true}};
    // A full copy, so the changes below leave the first item alone. It keeps max_width 40 and adds
    // an exact target of 20 x 10, so both kinds of size reach the handler together.
    json item2 = item;
    item2["input_path"] = jpg;
    item2["output_path"] = out("batch-b");
    item2["target_formats"] = {"jpeg"};
    item2["target_width"] = 20;
    item2["target_height"] = 10;
    item2["transparency_mode"] = "flatten-white";
    item2["watermark"] = wm;
    // Copied from the first item and not from item2, so it has no watermark and no target size.
    json quick = item;
    quick["output_path"] = out("quick-a");
    quick["icon_generation"] = {{"enabled", true}, {"sizes", {16, 32}}, {"transparency_mode", "preserve"}};

    BatchJob job = BatchJob::create("Web", (d / "in").string(), (d / "out" / "job").string());
    // The load and delete calls below name this id, and a fixed one keeps the recorded text equal
    // between runs.
    job.id = "corpus-job";
    // Parsed back into JSON so that the job is nested in the arguments as an object and not as a
    // quoted text.
    const json job_json = json::parse(*batch_job_to_json(job));
    const json pipeline = {{"ai_upscale_enabled", true},      {"ai_upscale_factor", 4},
                           {"background_effect", "Blur"},     {"background_blur_strength", 12.5},
                           {"background_replace_color", nullptr}, {"smart_crop_enabled", true},
                           {"privacy_blur_enabled", false},   {"resize_max_width", 800},
                           {"resize_max_height", nullptr},    {"auto_rotate", true},
                           {"watermark_enabled", true},       {"watermark_path", mark},
                           {"watermark_position", "Center"},  {"watermark_opacity", 40},
                           {"watermark_scale", 10},           {"target_format", "webp"},
                           {"quality", 85},                   {"preserve_exif", false}};

    // The order is part of the corpus, as later calls use what earlier ones stored. The job is
    // saved before it is loaded, run and deleted; the template "Web" is saved, then duplicated as
    // "Web 2", which is run and loaded. Settings change near the end, after the conversions.
    return {
        {"convert_single_image",
         {{"inputPath", in}, {"outputPath", out("s1.webp")}, {"format", "webp"}, {"quality", 80},
          {"preserveExif", false}, {"autoRotate", true}}},
        {"convert_single_image",
         {{"inputPath", in}, {"outputPath", out("s2.jpg")}, {"format", "jpeg"}, {"quality", 60}, {"maxWidth", 30},
          {"maxHeight", 12}, {"preserveExif", true}, {"autoRotate", false}, {"transparencyMode", "flatten-black"},
          {"watermark", wm}, {"thumbnailConfig", thumb}}},
        {"convert_single_image",
         {{"inputPath", in}, {"outputPath", out("s3.png")}, {"format", "png"}, {"quality", 90}, {"maxWidth", nullptr},
          {"targetWidth", 5}, {"preserveExif", false}, {"autoRotate", true},
          {"transparencyMode", {{"flatten-custom", {{"r", 10}, {"g", 20}, {"b", 30}}}}}}},
        {"convert_single_image",
         {{"inputPath", in}, {"outputPath", out("s4.x")}, {"format", "nope"}, {"quality", 80}, {"preserveExif", false},
          {"autoRotate", true}}},
        {"convert_single_image_with_ai",
         {{"inputPath", in}, {"outputPath", out("ai1.webp")}, {"format", "webp"}, {"quality", 75},
          {"preserveExif", false}, {"autoRotate", true}, {"aiConfig", no_ai}}},
        {"convert_single_image_with_ai",
         {{"inputPath", jpg}, {"outputPath", out("ai2.png")}, {"format", "png"}, {"quality", 75}, {"maxWidth", 50},
          {"maxHeight", 50}, {"targetWidth", 24}, {"targetHeight", 12}, {"preserveExif", true}, {"autoRotate", false},
          {"transparencyMode", "auto"}, {"watermark", wm}, {"aiConfig", no_ai}, {"thumbnailConfig", thumb}}},
        {"convert_single_image_with_ai",
         {{"inputPath", in}, {"outputPath", out("ai3.webp")}, {"format", "webp"}, {"quality", 75},
          {"preserveExif", false}, {"autoRotate", true},
          {"aiConfig", {{"upscale_factor", 2}, {"background_effect", "blur"}, {"blur_strength", 3.5},
                        {"smart_crop", true}, {"privacy_blur", true}}}}},
        {"convert_single_image_with_ai",
         {{"inputPath", out("missing.png")}, {"outputPath", out("ai4.webp")}, {"format", "webp"}, {"quality", 75},
          {"preserveExif", false}, {"autoRotate", true}, {"aiConfig", no_ai}}},
        {"convert_batch_images", {{"items", {item, item2}}}},
        {"convert_batch_images", {{"items", json::array()}}},
        {"convert_files_with_progress", {{"items", {quick}}}},
        {"ai_upscale_image", {{"inputPath", in}, {"outputPath", out("up.png")}, {"scaleFactor", 2}}},
        {"ai_blur_background", {{"inputPath", in}, {"outputPath", out("bb.png")}, {"blurStrength", 4.5}}},
        {"ai_remove_background", {{"inputPath", in}, {"outputPath", out("rb.png")}}},
        {"ai_smart_crop", {{"inputPath", in}, {"outputPath", out("sc.png")}}},
        {"ai_privacy_blur", {{"inputPath", in}, {"outputPath", out("pb.png")}, {"blurStrength", 9}}},
        {"yolox_s_detect", {{"inputPath", in}}},
        {"ai_detect_objects", {{"inputPath", jpg}}},
        {"probe_image", {{"path", jpg}}},
        {"generate_unique_output_path", {{"basePath", in}}},
        {"read_text_file", {{"path", (d / "in" / "notes.txt").string()}}},
        {"write_text_file", {{"path", out("notes.txt")}, {"content", "hello"}}},
        {"open_folder", {{"path", out("nowhere")}}},
        {"get_format_capabilities", {{"format", "webp"}}},
        {"get_format_capabilities", {{"format", "gif"}}},
        {"check_format_operation", {{"format", "jpeg"}, {"operation", "transparency"}}},
        {"get_format_warning", {{"format", "jpeg"}, {"operation", "transparency"}}},
        {"suggest_output_format", {{"needsTransparency", true}, {"needsAnimation", false}, {"preferQuality", true}}},
        {"suggest_output_format", {{"needsTransparency", false}, {"needsAnimation", true}, {"preferQuality", false}}},
        {"normalize_path_for_cli", {{"path", "C:\\a b\\c.png"}, {"targetOs", "windows"}}},
        {"normalize_path_for_cli", {{"path", "/x/y"}}},
        {"validate_conversion_settings",
         {{"format", "webp"}, {"quality", 101}, {"maxWidth", 0}, {"preserveExif", true}}},
        {"validate_conversion_settings",
         {{"format", "jpeg"}, {"quality", 80}, {"maxWidth", 100}, {"maxHeight", 100},
          {"transparencyMode", "preserve"}, {"watermark", wm}, {"preserveExif", false}}},
        {"get_pipeline_preview", {{"config", pipeline}}},
        {"validate_pipeline", {{"config", pipeline}}},
        {"generate_thumbnail", {{"imagePath", in}, {"maxWidth", 8}, {"maxHeight", 6}}},
        {"generate_thumbnail", {{"imagePath", jpg}}},
        {"generate_thumbnails_batch", {{"imagePaths", {in, jpg, out("missing.png")}}, {"maxWidth", 10}}},
        {"get_thumbnail_data_url", {{"path", in}, {"maxSize", 12}}},
        {"get_thumbnail_data_url", {{"path", jpg}}},
        {"save_batch_job", {{"job", job_json}}},
        {"load_batch_job", {{"jobId", "corpus-job"}}},
        {"scan_directory",
         {{"directory", (d / "in").string()},
          {"filters", {{"extensions", {"png", "jpg"}}, {"include_subdirectories", false}}}}},
        {"scan_directory",
         {{"directory", (d / "in").string()},
          {"filters", {{"extensions", {"png"}}, {"include_subdirectories", true}, {"max_file_size_kb", 1000}}},
          {"filterByObjects", true},
          {"selectedObjectClasses", {"person"}}}},
        {"filter_files_by_objects", {{"paths", {in, jpg}}, {"classes", {"person"}}}},
        {"execute_batch_job", {{"job", job_json}}},
        {"delete_batch_job", {{"jobId", "corpus-job"}}},
        {"save_batch_template", {{"name", "Web"}, {"description", "small"}, {"settings", {{"format", "webp"}}}}},
        {"duplicate_batch_template", {{"originalName", "Web"}, {"newName", "Web 2"}}},
        {"record_template_run", {{"name", "Web 2"}}},
        {"load_batch_template", {{"name", "Web 2"}}},
        {"delete_batch_template", {{"name", "Web"}}},
        {"set_log_level", {{"level", "debug"}}},
        {"log_info", {{"message", "from the corpus"}}},
        {"update_hardware_config",
         {{"newConfig", {{"auto_detect_gpu", false}, {"use_gpu", false}, {"execution_provider", "CPU"},
                         {"max_threads", 2}}}}},
        {"update_settings", {{"newSettings", {{"max_threads", 3}, {"locale", "de"}}}}},
        {"plugin:dialog|message", {{"message", "m"}, {"title", "t"}, {"kind", "warning"}}},
        {"plugin:dialog|confirm", {{"message", "sure?"}}},
        {"plugin:dialog|open", {{"options", {{"title", "pick"}, {"multiple", true}}}}},
        {"plugin:dialog|save", json::object()},
    };
}

}  // namespace

// Writes the inputs, makes the back end, runs the invalid calls and then the valid ones, and
// finally lists the dialogs and the written files. Returns 2 for wrong usage and 1 for a failed
// setup. A call that answers with an error does not change the result of 0, since its outcome is
// part of the output.
int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <empty work folder> [models folder]\n", argv[0]);
        return 2;
    }
    // Made absolute before the current folder changes below; a relative argument would otherwise
    // name another place from then on.
    const fs::path d = fs::absolute(argv[1]);
    work_dir = d.string();
    fs::create_directories(d / "in");
    fs::create_directories(d / "out");
    // Kept beside the out folder and not in it, so the files the back end keeps here stay out of
    // the final listing.
    fs::create_directories(d / "state");
    // Relative paths of the invalid calls ("t", "x") name nothing here.
    fs::current_path(d / "out");
    write_png(d / "in" / "a.png", 64, 48, true);
    write_png(d / "in" / "b.jpg", 40, 60, false);
    write_png(d / "in" / "mark.png", 16, 16, true);
    std::ofstream(d / "in" / "notes.txt") << "notes\n";

    AppSettings settings;
    settings.max_threads = 2;
    settings.settings.jobs_dir = d / "state" / "jobs";
    // Stays in use when no models folder is given; otherwise the loaded processor takes its place
    // before the back end is made.
    std::shared_ptr<AIImageProcessor> processor = AIImageProcessor::unavailable();
    if (argc == 3) {
        auto built = AIImageProcessor::create(argv[2], true, true, true);
        if (!built.ok()) {
            std::fprintf(stderr, "cannot load the models: %s\n", built.error().full().c_str());
            return 1;
        }
        processor = *built;
    }
    auto options = bench_backend_options(settings, d / "state", processor);
    if (!options) return 1;
    options->worker_threads = 2;
    auto backend = make_backend(std::move(*options));
    HeadlessShell shell;
    shell.attach(*backend);

    // This table is only read for its description; the calls themselves go through the back end
    // attached to the shell.
    CommandTable table;
    register_all_commands(table);
    // Kept in a variable because items() refers to the object it is called on, and a temporary
    // could be gone before the loop runs.
    const json described = table.describe();
    // A JSON object of this type is walked in the order of its keys, so the lines come sorted by
    // command name, whatever the order of registration.
    for (const auto& [name, entry] : described.items()) {
        if (entry["args"].empty()) continue;
        invalid_calls(shell, name, entry["args"]);
    }

    // The dialog answers are set after the invalid calls and before the valid ones that use them:
    // yes to the confirmation, a.png for the open dialog and no path for the save dialog.
    shell.script_message();
    shell.script_confirm(true);
    shell.script_open({(d / "in" / "a.png").string()});
    shell.script_save(std::nullopt);
    for (const auto& [command, args] : valid_calls(d)) record(shell, command, args.dump());
    for (const auto& c : shell.dialog_calls())
        std::printf("dialog\t%s\t%s\t%s\n", c.kind.c_str(), c.title.c_str(), c.text.c_str());
    // Destroys the back end before the out folder is read, so the listing is made after its work
    // has ended.
    backend.reset();

    std::vector<fs::path> written;
    for (const auto& e : fs::recursive_directory_iterator(d / "out"))
        if (e.is_regular_file()) written.push_back(e.path());
    // The iterator promises no order, and the output is compared byte for byte, so the paths are
    // sorted first.
    std::sort(written.begin(), written.end());
    for (const auto& p : written) {
        std::ifstream f(p, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being read as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        // Reading each byte as unsigned matters: a negative char would be widened with its sign
        // and change the upper bits of the hash too. The product wraps at 64 bits, and an empty
        // file keeps the starting value.
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        std::printf("file\t%s\t%zu\t%016llx\n", normalise(p.string()).c_str(), bytes.size(),
                    static_cast<unsigned long long>(h));
    }
    return 0;
}
