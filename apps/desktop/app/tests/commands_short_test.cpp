/*
 * Runs the small commands through the back end's channel: a JSON text goes in, and the reply is
 * compared as JSON text or as an error message. Most tests build their own TestBackend, so the
 * cancel flag and the loaded models do not carry over from one test to the next. The template test
 * is a single chain in which each step relies on what the earlier ones stored, so its calls cannot
 * be reordered. The GPU check is also called directly, with hardware records made up by the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "commands/commands_short.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using ::testing::StartsWith;

TEST(ShortCommands, SuggestOutputFormat) {
    twk_test::TestBackend b;
    struct Case {
        bool transparency, animation, quality;
        const char* answer;
    };
    // Animation outranks the other two wishes, then quality, then transparency. For example, all
    // three set gives gif, transparency with quality gives png, transparency alone gives webp, and
    // nothing set gives jpg. The answers carry their own quotes because the reply is JSON text.
    const Case cases[] = {
        {false, false, false, "\"jpg\""}, {true, false, false, "\"webp\""}, {true, false, true, "\"png\""},
        {false, false, true, "\"png\""},  {false, true, false, "\"gif\""},  {true, true, true, "\"gif\""},
    };
    for (const auto& c : cases) {
        nlohmann::json a = {{"needsTransparency", c.transparency},
                            {"needsAnimation", c.animation},
                            {"preferQuality", c.quality}};
        auto r = b.call("suggest_output_format", a.dump());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, c.answer) << a.dump();
    }
    const std::string prefix = "invalid args `preferQuality` for command `suggest_output_format`: ";
    auto missing = b.call("suggest_output_format", R"({"needsTransparency":true,"needsAnimation":false})");
    EXPECT_EQ(missing.text, prefix + "command suggest_output_format missing required key preferQuality");
    // The number 1 is not taken as true; only a JSON boolean will do.
    auto number = b.call("suggest_output_format",
                         R"({"needsTransparency":true,"needsAnimation":false,"preferQuality":1})");
    EXPECT_EQ(number.text, prefix + "invalid type: integer `1`, expected a boolean");
    // The wrong key is the first of the three this time, and the message names it rather than
    // preferQuality.
    auto text = b.call("suggest_output_format",
                       R"({"needsTransparency":"true","needsAnimation":false,"preferQuality":true})");
    EXPECT_EQ(text.text,
              "invalid args `needsTransparency` for command `suggest_output_format`: invalid type: string \"true\", "
              "expected a boolean");
}

TEST(ShortCommands, NormalizePathForCliGivesThePathBackUnchanged) {
    twk_test::TestBackend b;
    // These are raw strings that already hold JSON escapes: the two backslashes after C: stand for
    // one in the path. The same text can therefore be pasted into the request and expected back in
    // the reply.
    const char* paths[] = {R"(C:\\Users\\a b\\x.png)", R"(\\\\server\\share\\x.png)", "/home/a/x y.png", "", " x "};
    // Each fragment starts with its own comma because it follows the path value. The first leaves
    // the key out altogether.
    const char* targets[] = {"", R"(,"targetOs":null)", R"(,"targetOs":"windows")", R"(,"targetOs":"linux")"};
    for (const char* p : paths) {
        for (const char* t : targets) {
            // The request is joined by hand so that the escapes in p go out exactly as written;
            // building it with the JSON library would escape them a second time.
            std::string args = std::string(R"({"path":")") + p + "\"" + t + "}";
            auto r = b.call("normalize_path_for_cli", args);
            EXPECT_TRUE(r.ok) << args;
            EXPECT_EQ(r.text, std::string("\"") + p + "\"") << args;
        }
    }
    auto bad = b.call("normalize_path_for_cli", R"({"path":"x","targetOs":3})");
    EXPECT_EQ(bad.text,
              "invalid args `targetOs` for command `normalize_path_for_cli`: invalid type: integer `3`, expected a "
              "string");
}

TEST(ShortCommands, ResetCancelClearsTheFlag) {
    twk_test::TestBackend b;
    b.app().cancel_flag->request();
    // The second round finds the flag already clear and must answer the same way. The unknown key
    // in the body is ignored.
    for (int i = 0; i < 2; ++i) {
        auto r = b.call("reset_cancel", R"({"anything":[1]})");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "null");
        EXPECT_FALSE(b.app().cancel_flag->is_cancelled());
    }
}

TEST(ShortCommands, ModelQueriesFollowTheLoadedModels) {
    struct Case {
        const char* label;
        bool upscale, segmentation;
        const char* loaded;
        const char* availability;
        const char* operations;
    };
    // The three replies do not move together. With only the upscaler loaded, segmentation is false
    // in the first reply while u2net is already true in the second, and the operations list has
    // just the two upscales.
    const Case cases[] = {
        {"no models", false, false, R"({"upscale":false,"segmentation":false,"yolox_s":false})",
         R"({"yolox_s":false,"modnet":false,"u2net":false})", "[]"},
        {"upscaler only", true, false, R"({"upscale":true,"segmentation":false,"yolox_s":false})",
         R"({"yolox_s":false,"modnet":false,"u2net":true})", R"(["Upscale2x","Upscale4x"])"},
        {"upscaler and segmentation", true, true, R"({"upscale":true,"segmentation":true,"yolox_s":false})",
         R"({"yolox_s":false,"modnet":false,"u2net":true})",
         R"(["Upscale2x","Upscale4x","BlurBackground","RemoveBackground"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Stays null in the first case, which is how a back end without any models is set up.
        std::shared_ptr<AIImageProcessor> processor;
        if (c.upscale || c.segmentation) {
            // The last flag is false in every case, which is why yolox_s is expected to be false
            // throughout.
            auto p = AIImageProcessor::create(twk_test::test_models_dir(), c.upscale, c.segmentation, false);
            ASSERT_TRUE(p.ok());
            processor = *p;
        }
        twk_test::TestBackend b({processor, {}, {}});
        EXPECT_EQ(b.call("get_loaded_models").text, c.loaded);
        EXPECT_EQ(b.call("check_model_availability").text, c.availability);
        EXPECT_EQ(b.call("ai_get_available_operations").text, c.operations);
    }
}

TEST(ShortCommands, GpuIsUsableOnlyWithAGpuAndANonCpuProvider) {
    HardwareInfo info;
    EXPECT_FALSE(gpu_usable(info));
    info.gpu = GpuInfo{"NVIDIA", "X", 8192, true};
    // A GPU is present now, so the CPU provider alone must make the answer false.
    info.ai_accelerator.provider_type = ExecutionProvider::CPU;
    EXPECT_FALSE(gpu_usable(info));
    info.ai_accelerator.provider_type = ExecutionProvider::CUDA;
    EXPECT_TRUE(gpu_usable(info));
    // The CUDA provider is still set, so this last check shows that a provider without a GPU is
    // not enough.
    info.gpu.reset();
    EXPECT_FALSE(gpu_usable(info));

    // Through the channel, on this machine (no DirectML on Linux: the CPU provider).
    twk_test::TestBackend b;
    auto r = b.call("test_gpu_available");
    EXPECT_TRUE(r.ok);
    // The expected answer comes from a fresh probe instead of being written out, so the test
    // passes on machines with and without a GPU.
    EXPECT_EQ(r.text, gpu_usable(probe_hardware()) ? "true" : "false");
}

TEST(ShortCommands, TemplateCommandsThroughTheChannel) {
    twk_test::TestBackend b;
    auto saved = b.call("save_batch_template", R"({"name":"Web","description":"d","settings":{"z":1,"a":null}})");
    ASSERT_TRUE(saved.ok) << saved.text;
    auto t = nlohmann::json::parse(saved.text);
    EXPECT_EQ(t["name"], "Web");
    // The reply was parsed into a JSON type that sorts its keys, so this compares the contents,
    // the null included, and says nothing about the order in the reply itself.
    EXPECT_EQ(t["settings"].dump(), R"({"a":null,"z":1})");
    EXPECT_EQ(t["run_count"], 0);
    EXPECT_TRUE(t["last_run"].is_null());

    // The texts are compared whole, so loading must give back the same key order and the same
    // creation time as saving did.
    EXPECT_EQ(b.call("load_batch_template", R"({"name":"Web"})").text, saved.text);
    EXPECT_EQ(b.call("list_batch_templates").text, "[" + saved.text + "]");

    // null settings are a value; a missing key is an argument error.
    auto null_settings = b.call("save_batch_template", R"({"name":"Null","description":"","settings":null})");
    ASSERT_TRUE(null_settings.ok) << null_settings.text;
    EXPECT_TRUE(nlohmann::json::parse(null_settings.text)["settings"].is_null());
    EXPECT_EQ(b.call("save_batch_template", R"({"name":"x","description":""})").text,
              "invalid args `settings` for command `save_batch_template`: command save_batch_template missing "
              "required key settings");

    // The update argument: a key given twice keeps its last value; the array form has six
    // elements, a seventh is refused.
    std::string created = t["created"];
    // The creation time from the first reply is spliced in, because the update needs a readable
    // one. The value run_count 5 is the base for the count checked further down.
    auto upd = b.call("update_batch_template",
                      R"({"template":{"name":"Old","name":"Web","description":"new","settings":[1],"created":")" +
                          created + R"(","run_count":5}})");
    ASSERT_TRUE(upd.ok) << upd.text;
    EXPECT_EQ(upd.text, "null");
    auto loaded = nlohmann::json::parse(b.call("load_batch_template", R"({"name":"Web"})").text);
    EXPECT_EQ(loaded["description"], "new");
    EXPECT_EQ(loaded["run_count"], 5);
    EXPECT_EQ(b.call("update_batch_template",
                     R"({"template":["Web","d",null,")" + created + R"(",null,1,"extra"]})")
                  .text,
              "invalid args `template` for command `update_batch_template`: invalid length 7, expected fewer "
              "elements in array");
    // The word "yesterday" cannot be read as a time, and that refuses the whole template, not just
    // the one field.
    EXPECT_EQ(b.call("update_batch_template", R"({"template":{"name":"W","description":"","settings":1,)"
                                              R"("created":"yesterday","run_count":0}})")
                  .text,
              "invalid args `template` for command `update_batch_template`: input contains invalid characters");

    auto run = nlohmann::json::parse(b.call("record_template_run", R"({"name":"Web"})").text);
    // One more than the 5 stored by the accepted update. The refused array for the same template
    // carried a count of 1, so a result of 6 also shows that it left nothing behind.
    EXPECT_EQ(run["run_count"], 6);
    EXPECT_FALSE(run["last_run"].is_null());
    auto copy = nlohmann::json::parse(b.call("duplicate_batch_template", R"({"originalName":"Web","newName":"Copy"})").text);
    EXPECT_EQ(copy["name"], "Copy");
    // A copy starts its own count, although the original stands at 6 by now.
    EXPECT_EQ(copy["run_count"], 0);
    EXPECT_EQ(b.call("delete_batch_template", R"({"name":"Copy"})").text, "null");
    // The copy was deleted one step earlier, so loading it has to fail.
    auto missing = b.call("load_batch_template", R"({"name":"Copy"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_THAT(missing.text, StartsWith("Failed to load template: "));
}
