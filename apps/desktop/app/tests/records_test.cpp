/*
 * Pins down the exact text in which settings, command arguments and results cross the JSON
 * channel. Incoming values go through from_channel, which wraps them as the argument of a command
 * call and reads them with the real argument reader; round_trip then writes the record back, and
 * run_cases compares the outcome with a whole expected string. Result records take the other
 * direction: they are built in C++ and written. Because whole strings are compared, key order,
 * number form, filled-in defaults and the wording of errors all count as behaviour, and a change
 * to any of them in a reader or writer shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "records/app_settings.hpp"
#include "records/argument_records.hpp"
#include "records/result_records.hpp"

#include "tarnwick/hardware/hardware.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/record/record.hpp"

#include <cmath>
#include <functional>
#include <limits>

using namespace tarnwick;
using namespace tarnwick::desktop;

namespace {

// A command's argument record of one key, "v"; the page's settings are read as the settings
// command reads them.
template <class T>
struct OneArg {
    T v{};
};
// One template describes the wrapper record for every T. The key "v" has to agree with the call
// text that from_channel builds and with the prefix it strips from messages.
template <class T>
void tarnwick_describe(rec::Fields<OneArg<T>>& f) {
    // The settings go through AppSettingsFromChannel instead of the plain field reader. The choice
    // is made at compile time, so the branch not taken is never instantiated for a given T.
    if constexpr (std::is_same_v<T, AppSettings>) f.template required_as<AppSettingsFromChannel>("v", &OneArg<T>::v);
    else f.required("v", &OneArg<T>::v);
}

// Reads one value the way a command argument is read: the text parsed as the channel parses
// a call, then the argument record's reader; a failure is the reader's own message.
template <class T>
Result<T> from_channel(std::string_view value_text) {
    // The value is spliced in unescaped, so it must be JSON itself. A string needs its own quotes:
    // the input "in.png", quotes included, becomes {"v":"in.png"}.
    CallArgs call("test", "{\"v\":" + std::string(value_text) + "}", false);
    auto r = desktop::detail::read_arg_record<OneArg<T>>(call);
    if (!r.ok()) {
        std::string message = r.error().message();
        // The reader's message is reduced to the part about the value: "invalid args `v` for
        // command `test`: missing field `b`" becomes "missing field `b`". The prefix is removed at
        // position 0 and nowhere else, so a message in another form stays whole and is visible in
        // the failed comparison.
        const std::string prefix = "invalid args `v` for command `test`: ";
        if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
        return Error(message);
    }
    return std::move(r).value().v;
}

template <class T>
std::string write(const T& value) {
    // JSON has no form for infinity or NaN, so the style chosen here turns them into null instead
    // of failing. Another failure comes back as text, which lets a comparison show its reason
    // without ending the test.
    auto r = rec::write_json(value, rec::JsonStyle::Compact, rec::NonFinite::WriteNull);
    return r.ok() ? *r : "write failed: " + r.error().message();
}

// "ok " + the record written back compactly, or "err " + the reader's message.
template <class T>
std::string round_trip(std::string_view value_text) {
    auto r = from_channel<T>(value_text);
    if (!r.ok()) return "err " + r.error().message();
    // The output is made from the parsed record, not from the input, so it reveals what the reader
    // did: dropped keys are gone, defaults are filled in and the keys stand in the record's own
    // order.
    return "ok " + write(*r);
}

// One row of a table test. run is usually a round_trip instance, or a lambda that gives a shorter
// verdict.
struct Case {
    const char* label;
    std::function<std::string(std::string_view)> run;
    // Not owned. A row may point into a temporary, as (pipeline_ok + "}").c_str() does, because
    // the temporary lives until the run_cases call that contains it has finished. Storing such a
    // list in a variable first would leave the pointer dangling.
    const char* input;
    std::string expected;
};

// A mismatch does not stop the loop, so one run shows every row that differs, each with its label
// and input.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.input);
        EXPECT_EQ(c.run(c.input), c.expected);
    }
}

// The settings part that a call with nothing but max_threads must produce. It has no outer braces
// and no trailing comma, because the rows add "{" before it and locale and max_threads after it. A
// changed default or a new settings key has to be entered here at its place in the written order.
const std::string kDefaultSettingsBody =
    R"("thumbnail":{"size":256,"crop_mode":"scale","fill_color":null,"detect_objects":false,"focus_on":[],)"
    R"("confidence":0.5,"require_focus":false},)"
    R"("watermark":{"enabled":false,"image_path":null,"position":"bottom-right","opacity":80,"scale":20},)"
    R"("output":{"format":"webp","quality":80,"preserve_exif":false,"custom_output_dir":null,)"
    R"("use_custom_output_dir":false},)"
    R"("ai":{"enabled":false,"upscale_factor":null,"blur_background":false,"blur_strength":10.0,)"
    R"("remove_background":false,"background_removal_threshold":null,"privacy_blur":false,)"
    R"("privacy_blur_strength":10.0,"face_confidence":null,"smart_crop":false,"detection_confidence":0.25,)"
    R"("detection_overlap_tolerance":0.45,"detection_mirror_scan":false,"detection_large_image_scan":false},)"
    R"("jobs_dir":null,"target_cli_os":null,"has_seen_onboarding":false)";

}  // namespace

// max_threads is the one key the settings object cannot do without; the others fall back to
// defaults. The reader checks types, not sense: 0 threads is accepted. Integer fields refuse a
// number written with a fraction even when it is whole, so 4.0 fails where 4 passes.
TEST(Records, AppSettingsChannelForm) {
    auto rt = round_trip<AppSettings>;
    // Records may also come as arrays, by position. A missing element is filled in if its field
    // has a default there, otherwise the error gives its index, not the array's size. For
    // thumbnail [128], size is present, crop_mode at index 1 is filled in and fill_color at index
    // 2 is not, hence "invalid length 2" for an array of one. In object form the same fill_color
    // may be left out.
    run_cases({
        {"only max_threads", rt, R"({"max_threads":4})",
         "ok {" + kDefaultSettingsBody + R"(,"locale":"en-US","max_threads":4})"},
        {"unknown and case-twin keys dropped", rt, R"({"max_threads":4,"Locale":"de","extra":1,"output":{"x":1}})",
         "ok {" + kDefaultSettingsBody + R"(,"locale":"en-US","max_threads":4})"},
        {"empty", rt, "{}", "err missing field `max_threads`"},
        {"not an object", rt, "[4]", "err invalid type: sequence, expected struct AppSettings"},
        {"null", rt, "null", "err invalid type: null, expected struct AppSettings"},
        {"threads 0 is read", rt, R"({"max_threads":0,"locale":"fr"})",
         "ok {" + kDefaultSettingsBody + R"(,"locale":"fr","max_threads":0})"},
        {"threads float", rt, R"({"max_threads":4.0})", "err invalid type: floating point `4.0`, expected u64"},
        {"threads negative", rt, R"({"max_threads":-1})", "err invalid value: integer `-1`, expected u64"},
        {"threads text", rt, R"({"max_threads":"4"})", "err invalid type: string \"4\", expected u64"},
        {"locale null", rt, R"({"max_threads":1,"locale":null})", "err invalid type: null, expected a string"},
        // locale sorts before max_threads; both come before every settings key, and a missing
        // max_threads is reported before any settings key.
        {"locale before threads", rt, R"({"max_threads":-1,"locale":5})",
         "err invalid type: integer `5`, expected a string"},
        {"missing threads before ai", rt, R"({"ai":5})", "err missing field `max_threads`"},
        {"ai before thumbnail", rt, R"({"thumbnail":null,"ai":5,"max_threads":1})",
         "err invalid type: integer `5`, expected struct AiSettings"},
        {"thumbnail null", rt, R"({"max_threads":1,"thumbnail":null})",
         "err invalid type: null, expected struct ThumbnailSettings"},
        {"thumbnail array short of fill_color", rt, R"({"max_threads":1,"thumbnail":[128]})",
         "err invalid length 2, expected struct ThumbnailSettings with 7 elements"},
        {"watermark array short of image_path", rt, R"({"max_threads":1,"watermark":[true]})",
         "err invalid length 1, expected struct WatermarkSettings with 5 elements"},
        {"ai array short of face_confidence", rt,
         R"({"max_threads":1,"ai":[true,null,false,1,false,null,false,1]})",
         "err invalid length 8, expected struct AiSettings with 14 elements"},
        {"ai array too long", rt,
         R"({"max_threads":1,"ai":[true,null,false,1,false,null,false,1,null,false,1,1,false,false,true]})",
         "err invalid length 15, expected 14 elements in sequence"},
        // A bad element is reported before the array's length.
        {"bad element before length", rt, R"({"max_threads":1,"thumbnail":["big"]})",
         "err invalid type: string \"big\", expected u32"},
        {"quality 256", rt, R"({"max_threads":1,"output":{"quality":256}})",
         "err invalid value: integer `256`, expected u8"},
        {"quality 80.0", rt, R"({"max_threads":1,"output":{"quality":80.0}})",
         "err invalid type: floating point `80.0`, expected u8"},
        {"onboarding 1", rt, R"({"max_threads":1,"has_seen_onboarding":1})",
         "err invalid type: integer `1`, expected a boolean"},
        {"focus_on one string", rt, R"({"max_threads":1,"thumbnail":{"focus_on":"dog"}})",
         "err invalid type: string \"dog\", expected a sequence"},
        {"upscale 2.0", rt, R"({"max_threads":1,"ai":{"upscale_factor":2.0}})",
         "err invalid type: floating point `2.0`, expected u8"},
    });

    // Mixes both forms in one record and looks at the fields directly. The thumbnail array stops
    // after three elements, which is enough because fill_color is given, if only as null.
    auto arr = from_channel<AppSettings>(
        R"({"max_threads":2,"thumbnail":[128,"fill",null],"output":[],"ai":{"blur_strength":5},)"
        R"("watermark":{"position":"nowhere"}})");
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_EQ(arr->settings.thumbnail.size, 128u);
    EXPECT_EQ(arr->settings.thumbnail.crop_mode, "fill");
    EXPECT_FALSE(arr->settings.thumbnail.fill_color.has_value());
    // This field lies beyond the end of the array given, so it must hold its default.
    EXPECT_EQ(arr->settings.thumbnail.confidence, 0.5f);
    // An empty array is accepted here and equals a default-constructed record.
    EXPECT_EQ(arr->settings.output, OutputSettings{});
    // A float field takes the integer 5, whereas the integer fields above refuse 2.0.
    EXPECT_EQ(arr->settings.ai.blur_strength, 5.0f);
    // The position is kept as plain text at this stage, so an unknown name gets through reading
    // unchanged.
    EXPECT_EQ(arr->settings.watermark.position, "nowhere");

    // An out-of-range float becomes infinite, is written as null, and null is then refused.
    auto inf = from_channel<AppSettings>(R"({"max_threads":1,"ai":{"blur_strength":1e39}})");
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so reading succeeds with
    // infinity.
    ASSERT_TRUE(inf.ok());
    EXPECT_TRUE(std::isinf(inf->settings.ai.blur_strength));
    std::string written = write(*inf);
    EXPECT_NE(written.find(R"("blur_strength":null)"), std::string::npos);
    // Settings holding such a value therefore do not survive a write followed by a read.
    EXPECT_EQ(from_channel<AppSettings>(written).error().message(), "invalid type: null, expected f32");
}

TEST(Records, ArgumentRecords) {
    // Left without its closing brace so that each row can append "}" or one more key. When the
    // appended key is already present, as with watermark_position, the row relies on the later
    // value being the one that is read.
    const std::string pipeline_ok =
        R"({"ai_upscale_enabled":true,"ai_upscale_factor":4,"background_effect":"Blur","background_blur_strength":3,)"
        R"("smart_crop_enabled":false,"privacy_blur_enabled":false,"auto_rotate":true,"watermark_enabled":false,)"
        R"("watermark_position":"TopLeft","watermark_opacity":50,"watermark_scale":20,"target_format":"webp",)"
        R"("quality":80,"preserve_exif":false)";
    // What the writer makes of the same values: the blur strength 3 gains a fraction as 3.0, and
    // the four optional keys that were absent appear as null in their fixed places.
    const std::string pipeline_written =
        R"({"ai_upscale_enabled":true,"ai_upscale_factor":4,"background_effect":"Blur",)"
        R"("background_blur_strength":3.0,"background_replace_color":null,"smart_crop_enabled":false,)"
        R"("privacy_blur_enabled":false,"resize_max_width":null,"resize_max_height":null,"auto_rotate":true,)"
        R"("watermark_enabled":false,"watermark_path":null,"watermark_position":"TopLeft","watermark_opacity":50,)"
        R"("watermark_scale":20,"target_format":"webp","quality":80,"preserve_exif":false})";
    // The same values by position, one short: the final preserve_exif is missing.
    const std::string array17 = R"([true,4,"Blur",3,null,false,false,null,null,true,false,null,"TopLeft",50,20,"webp",80])";
    // Cuts off the closing bracket and adds the eighteenth element, so this array must give the
    // same record as the object form.
    const std::string array18 = array17.substr(0, array17.size() - 1) + ",false]";
    auto pc = round_trip<PipelineConfig>;
    auto ai = round_trip<AIConfig>;
    auto th = round_trip<UIThumbnailConfig>;
    auto icon = round_trip<IconGenerationConfigFrontend>;
    // A list that is too short and one that is too long fail with different messages, as the
    // colour rows with 2 and 4 elements show. The 31 in the colour row is the length of the
    // replaced text, "background_replace_color":null with its quotes. Missing keys are reported by
    // the first one in record order. The icon record has a default for each of its three fields,
    // so {} and [] both work, but a fourth element is still refused.
    run_cases({
        {"pipeline optional keys absent", pc, (pipeline_ok + "}").c_str(), "ok " + pipeline_written},
        {"pipeline without scale", pc, R"({"quality":1})", "err missing field `ai_upscale_enabled`"},
        {"pipeline array 17", pc, array17.c_str(),
         "err invalid length 17, expected struct PipelineConfig with 18 elements"},
        {"pipeline array 18", pc, array18.c_str(), "ok " + pipeline_written},
        {"pipeline colour", pc, (pipeline_ok + R"(,"background_replace_color":[255,0,0]})").c_str(),
         "ok " + std::string(pipeline_written).replace(pipeline_written.find(R"("background_replace_color":null)"),
                                                        31, R"("background_replace_color":[255,0,0])")},
        {"pipeline colour short", pc, (pipeline_ok + R"(,"background_replace_color":[255,0]})").c_str(),
         "err invalid length 2, expected an array of length 3"},
        {"pipeline colour long", pc, (pipeline_ok + R"(,"background_replace_color":[1,2,3,4]})").c_str(),
         "err invalid length 4, expected fewer elements in array"},
        {"pipeline colour range", pc, (pipeline_ok + R"(,"background_replace_color":[256,0,0]})").c_str(),
         "err invalid value: integer `256`, expected u8"},
        {"pipeline colour text", pc, (pipeline_ok + R"(,"background_replace_color":"red"})").c_str(),
         "err invalid type: string \"red\", expected an array of length 3"},
        {"pipeline core anchor name", pc, (pipeline_ok + R"(,"watermark_position":"top-left"})").c_str(),
         "err unknown variant `top-left`, expected one of `TopLeft`, `TopRight`, `BottomLeft`, `BottomRight`, "
         "`Center`"},
        {"pipeline effect", pc, (pipeline_ok + R"(,"background_effect":"blur"})").c_str(),
         "err unknown variant `blur`, expected one of `None`, `Blur`, `Remove`, `Replace`"},
        {"ai minimal", ai, R"({"smart_crop":true,"privacy_blur":false,"upscale_factor":null})",
         R"(ok {"upscale_factor":null,"background_effect":null,"blur_strength":null,"smart_crop":true,)"
         R"("privacy_blur":false})"},
        {"ai without privacy_blur", ai, R"({"smart_crop":true})", "err missing field `privacy_blur`"},
        {"ai array 4", ai, "[2,null,null,true]", "err invalid length 4, expected struct AIConfig with 5 elements"},
        {"ai null", ai, "null", "err invalid type: null, expected struct AIConfig"},
        {"thumb width null", th,
         R"({"enabled":true,"max_width":null,"max_height":1,"use_smart_focus":false,"focus_object_classes":[]})",
         "err invalid type: null, expected u32"},
        {"thumb width fraction", th,
         R"({"enabled":true,"max_width":300.5,"max_height":1,"use_smart_focus":false,"focus_object_classes":[]})",
         "err invalid type: floating point `300.5`, expected u32"},
        {"thumb array short", th, "[true,1,2]", "err invalid length 3, expected struct UIThumbnailConfig with 5 elements"},
        {"icon empty object", icon, "{}", R"(ok {"enabled":false,"sizes":[],"transparency_mode":""})"},
        {"icon empty array", icon, "[]", R"(ok {"enabled":false,"sizes":[],"transparency_mode":""})"},
        {"icon only enabled", icon, "[true]", R"(ok {"enabled":true,"sizes":[],"transparency_mode":""})"},
        {"icon array long", icon, R"([true,[],"",1])", "err invalid length 4, expected fewer elements in array"},
        {"icon negative size", icon, R"({"sizes":[16,-16]})", "err invalid value: integer `-16`, expected u32"},
    });
}

// The six keys in this text are the required ones; each row below adds to them or goes without
// some of them.
TEST(Records, BatchItem) {
    const char* minimal =
        R"({"input_path":"in.png","output_path":"out","target_formats":["webp"],"quality":80,)"
        R"("preserve_exif":false,"auto_rotate":true})";
    auto item = from_channel<BatchItem>(minimal);
    ASSERT_TRUE(item.ok()) << item.error().message();
    // Fields that are not set here keep their C++ defaults, so the comparison also proves that
    // absent keys are read as those defaults.
    BatchItem expected;
    expected.input_path = "in.png";
    expected.output_path = "out";
    expected.target_formats = {"webp"};
    expected.quality = 80;
    expected.auto_rotate = true;
    EXPECT_EQ(*item, expected);
    // Spelled out because the comparison above would still hold if a default changed: both sides
    // would change together.
    EXPECT_EQ(item->transparency_mode, TransparencyMode::preserve());
    EXPECT_EQ(item->ai_upscale_factor, 2);
    EXPECT_EQ(item->ai_blur_strength, 10.0f);

    // Gives the verdict alone, without the written record, since these rows are about what is
    // accepted.
    auto bi = [](std::string_view text) {
        auto r = from_channel<BatchItem>(text);
        return r.ok() ? std::string("ok") : "err " + r.error().message();
    };
    // Puts the extra key just before the closing brace. A key that is already in the text then
    // occurs twice, and the rows expect the later value to be read: the appended quality 80.0 is
    // refused although 80 comes first.
    auto with = [&](const char* extra) {
        std::string s(minimal);
        s.insert(s.size() - 1, std::string(",") + extra);
        return s;
    };
    // Reports the number of items, which is enough to show that a list was read in full.
    auto list = [](std::string_view text) {
        auto r = from_channel<std::vector<BatchItem>>(text);
        return r.ok() ? "ok " + std::to_string(r->size()) : "err " + r.error().message();
    };
    // The shortest array accepted. Element 11, the closing null, has no default in array form, so
    // the next text, which lacks it, is refused with "invalid length 11".
    std::string twelve = R"(["i","o",["png"],80,null,null,null,null,false,true,"auto",null])";
    std::string eleven = R"(["i","o",["png"],80,null,null,null,null,false,true,"auto"])";
    // Positions 12 to 22 with valid values, then one more.
    std::string t24 = twelve.substr(0, twelve.size() - 1) + R"(,false,2,"",10,false,false,10,null,null,{},null,1])";
    // Owns the texts that the rows below point to, so it must stay unchanged until run_cases
    // returns. Rows refer to entries by index; add new ones at the end or renumber the rows.
    std::vector<std::string> keep = {with(R"("quality":80.0)"), with(R"("quality":-1)"), with(R"("max_width":null)"),
                                     with(R"("max_width":0)"), with(R"("ai_blur_strength":null)"),
                                     with(R"("ai_face_confidence":null)"), with(R"("icon_generation":null)"),
                                     with(R"("watermark":null,"thumbnail_config":null)"),
                                     with(R"("quality":"x","ai_blur_strength":"y")"), with(R"("Input_Path":1)")};
    // Absent and null are different things: ai_blur_strength and icon_generation may be left out
    // but not be null, while max_width, watermark and thumbnail_config accept null. With two bad
    // values the sorted key order decides, so ai_blur_strength is reported before quality. The
    // array of 7 reports 8 because the element at index 7 can be filled in and the one at index 8
    // cannot.
    run_cases({
        {"quality 80.0", bi, keep[0].c_str(), "err invalid type: floating point `80.0`, expected u8"},
        {"quality -1", bi, keep[1].c_str(), "err invalid value: integer `-1`, expected u8"},
        {"max_width null", bi, keep[2].c_str(), "ok"},
        {"max_width 0", bi, keep[3].c_str(), "ok"},
        {"blur null", bi, keep[4].c_str(), "err invalid type: null, expected f32"},
        {"face null", bi, keep[5].c_str(), "ok"},
        {"icon null", bi, keep[6].c_str(), "err invalid type: null, expected struct IconGenerationConfigFrontend"},
        {"watermark and thumbnail null", bi, keep[7].c_str(), "ok"},
        {"first bad key in key order", bi, keep[8].c_str(), "err invalid type: string \"y\", expected f32"},
        {"case twin ignored", bi, keep[9].c_str(), "ok"},
        {"missing auto_rotate", bi, R"({"input_path":"i","output_path":"o","target_formats":[],"preserve_exif":true})",
         "err missing field `quality`"},
        {"array 11", bi, eleven.c_str(), "err invalid length 11, expected struct BatchItem with 23 elements"},
        {"array 12", bi, twelve.c_str(), "ok"},
        {"array 7", bi, R"(["i","o",[],1,null,null,null])", "err invalid length 8, expected struct BatchItem with 23 elements"},
        {"array 24", bi, t24.c_str(), "err invalid length 24, expected fewer elements in array"},
        {"string", bi, R"("in.png")", "err invalid type: string \"in.png\", expected struct BatchItem"},
        {"items list", list, (std::string("[") + minimal + "," + twelve + "]").c_str(), "ok 2"},
        {"items empty", list, "[]", "ok 0"},
        {"items object", list, "{}", "err invalid type: map, expected a sequence"},
        {"items bad element", list, R"([1])", "err invalid type: integer `1`, expected struct BatchItem"},
    });
}

// These records use their own spellings: a watermark position is "top-left" here and "TopLeft" in
// the pipeline record, and each reader refuses the other's form.
TEST(Records, CoreRecordsOnTheChannel) {
    auto wm = round_trip<WatermarkConfig>;
    auto tm = round_trip<TransparencyMode>;
    auto hw = round_trip<HardwareConfig>;
    auto ff = round_trip<FileFilters>;
    // A transparency mode without contents may come as "auto" or as {"auto":null}, and both are
    // written as "auto". One with contents must come as an object with a single key; its unknown
    // inner keys, such as "a", are dropped. The hardware array of 4 fails although its fifth field
    // is optional, because in an array the null has to be written out.
    run_cases({
        {"watermark without scale", wm, R"({"image_path":"w.png","position":"top-left","opacity":255})",
         R"(ok {"image_path":"w.png","position":"top-left","opacity":255,"scale_percent":null})"},
        {"watermark array 3", wm, R"(["w.png","center",1])",
         "err invalid length 3, expected struct WatermarkConfig with 4 elements"},
        {"watermark array 5", wm, R"(["w.png","center",1,null,0])",
         "err invalid length 5, expected fewer elements in array"},
        {"watermark opacity 256", wm, R"({"image_path":"w","position":"center","opacity":256})",
         "err invalid value: integer `256`, expected u8"},
        {"watermark desktop anchor", wm, R"({"image_path":"w","position":"TopLeft","opacity":1})",
         "err unknown variant `TopLeft`, expected one of `center`, `top-left`, `top-right`, `bottom-left`, "
         "`bottom-right`"},
        {"transparency custom", tm, R"({"flatten-custom":{"r":10,"g":20,"b":30,"a":1}})",
         R"(ok {"flatten-custom":{"r":10,"g":20,"b":30}})"},
        {"transparency custom missing b", tm, R"({"flatten-custom":{"r":10,"g":20}})", "err missing field `b`"},
        {"transparency custom r 300", tm, R"({"flatten-custom":{"r":300,"g":20,"b":1}})",
         "err invalid value: integer `300`, expected u8"},
        {"transparency custom bare", tm, R"("flatten-custom")",
         "err invalid type: unit variant, expected struct variant"},
        {"transparency unit with null", tm, R"({"auto":null})", R"(ok "auto")"},
        {"transparency unit with 1", tm, R"({"auto":1})", "err invalid type: integer `1`, expected unit"},
        {"transparency empty object", tm, "{}", "err invalid value: map, expected map with a single key"},
        {"transparency number", tm, "3", "err invalid type: integer `3`, expected string or map"},
        {"hardware without limits", hw, R"({"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"CUDA"})",
         R"(ok {"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"CUDA","max_threads":null,)"
         R"("max_memory_mb":null})"},
        {"hardware provider lower case", hw, R"({"auto_detect_gpu":true,"use_gpu":false,"execution_provider":"cpu"})",
         "err unknown variant `cpu`, expected one of `DirectML`, `CoreML`, `CUDA`, `CPU`"},
        {"hardware array 4", hw, R"([true,true,"CPU",null])",
         "err invalid length 4, expected struct HardwareConfig with 5 elements"},
        {"filters array", ff, R"([["png"],true,null,10])",
         R"(ok {"extensions":["png"],"include_subdirectories":true,"min_file_size_kb":null,"max_file_size_kb":10})"},
        {"filters missing", ff, R"({"extensions":[]})", "err missing field `include_subdirectories`"},
    });

    // A job's settings with only the required keys: the channel's missing values, and the two
    // keys left out when absent.
    auto js = from_channel<JobSettings>(
        R"({"target_format":"webp","quality":80,"preserve_exif":false,"auto_rotate":true,"overwrite_existing":false})");
    // Must stop the test on failure, since the lines below use the value.
    ASSERT_TRUE(js.ok()) << js.error().message();
    EXPECT_FALSE(js->max_width.has_value());
    std::string text = write(*js);
    // The quotes are part of the search, so a longer key that merely begins with watermark would
    // not match.
    EXPECT_EQ(text.find("\"watermark\""), std::string::npos);
    EXPECT_EQ(text.find("target_resize_width"), std::string::npos);
    EXPECT_EQ(from_channel<JobSettings>(R"({"quality":1})").error().message(), "missing field `target_format`");
}

// The writers take the fields as they stand, so counts and flags are expected exactly as set here
// or as the defaults leave them.
TEST(Records, ResultRecords) {
    BatchResult br;
    br.total = 2;
    br.successes = 1;
    br.failures = 1;
    ConversionResult cr;
    cr.input_path = "in.png";
    cr.output_paths = {"out.webp"};
    cr.original_dimensions = {640, 480};
    cr.final_dimensions = {320, 240};
    br.results.push_back(cr);
    // Context wraps the error, and the outermost message is the one written: "outer" appears under
    // Err and "Cancelled" does not.
    br.results.push_back(Error("Cancelled").context("outer"));
    // Each result is wrapped in an object whose single key, Ok or Err, tells which kind it is. The
    // pairs of dimensions become two-element arrays, and success is true without having been set.
    EXPECT_EQ(*batch_result_to_json(br),
              R"({"total":2,"successes":1,"failures":1,"results":[{"Ok":{"input_path":"in.png",)"
              R"("output_paths":["out.webp"],"original_dimensions":[640,480],"final_dimensions":[320,240],)"
              R"("success":true}},{"Err":"outer"}]})");
    EXPECT_EQ(*batch_result_to_json(BatchResult{}), R"({"total":0,"successes":0,"failures":0,"results":[]})");

    ConversionResult bad;
    // The byte 0xff cannot occur in UTF-8. The writer must refuse the whole record instead of
    // replacing the byte, which would name a different file.
    bad.input_path = std::string("in\xff.png");
    EXPECT_EQ(conversion_result_to_json(bad).error().message(), "path contains invalid UTF-8 characters");

    BatchProgress p;
    p.total = 3;
    p.current_file = "a\t\"b\"\x01.png";
    // Progress that is not a number must not make the whole message fail; it is written as null.
    p.file_progress = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(*batch_progress_to_json(p),
              R"({"processed":0,"total":3,"successes":0,"failures":0,"current_file":"a\t\"b\"\u0001.png",)"
              R"("stage":"","current_tile":0,"total_tiles":0,"file_progress":null})");
    p.file_progress = 0.5f;
    // The closing brace in the search also fixes file_progress as the last key.
    EXPECT_NE(batch_progress_to_json(p)->find(R"("file_progress":0.5})"), std::string::npos);

    // An absent model is written as null, unlike the job settings keys above, which are left out.
    PipelineStage stage{1, "Upscale", {"x4"}, 1200, true, std::nullopt};
    EXPECT_EQ(write(stage), R"({"stage_number":1,"stage_name":"Upscale","operations":["x4"],)"
                            R"("estimated_time_ms":1200,"requires_gpu":true,"model_required":null})");
    // is_valid stays true although a conflict is added: the writer does not derive it from the
    // lists.
    PipelineValidation pv;
    pv.conflicts.push_back({ConflictType::MultipleBackgroundOps, "m", "s"});
    pv.warnings.push_back({WarningType::QualityLoss, "w"});
    EXPECT_EQ(write(pv), R"({"is_valid":true,"conflicts":[{"conflict_type":"MultipleBackgroundOps","message":"m",)"
                         R"("suggestion":"s"}],"warnings":[{"warning_type":"QualityLoss","message":"w"}],)"
                         R"("optimizations":[],"total_estimated_time_ms":0})");
    // These fractions are sums of powers of two, so a float holds them exactly and the expected
    // text does not depend on rounding.
    Detection d{3, "car", 0.75f, {0.5f, 0.25f, 0.125f, 1.0f}};
    EXPECT_EQ(write(std::vector<Detection>{d}),
              R"([{"class_id":3,"class_name":"car","confidence":0.75,"bbox":{"x":0.5,"y":0.25,"width":0.125,)"
              R"("height":1.0}}])");
    EXPECT_EQ(write(std::vector<Detection>{}), "[]");
    // The expected text needs the x delimiter because "CPU (8 threads)" contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    DeviceInfo device{"CPU", "CPU (8 threads)", false, "CPU Execution Provider"};
    EXPECT_EQ(write(device), R"x({"device_type":"CPU","device_name":"CPU (8 threads)","supports_gpu":false,)x"
                             R"x("execution_provider":"CPU Execution Provider"})x");
    ImageProbe probe{"a.JPG", 640, 480, "jpg", true};
    EXPECT_EQ(write(probe),
              R"({"path":"a.JPG","width":640,"height":480,"format":"jpg","has_exif":true})");
}
