/*
 * Answers small commands from their arguments, from AppState, from TemplateManagerState or from a
 * hardware probe. The decisions sit in free functions that take plain values, so the registered
 * lambdas only fetch the state, call them and wrap the answer. Both model queries are worked out
 * from the operation list of the AI processor, not from model files. The template commands forward
 * to functions that work on TemplateManagerState. Each argument struct has a tarnwick_describe
 * that ties its fields to the keys of the incoming record.
 */
#include "commands/commands_short.hpp"

#include "commands/batch_template_commands.hpp"
#include "dispatch.hpp"
#include "state.hpp"

#include "tarnwick/record/record.hpp"

#include <algorithm>
#include <atomic>

namespace tarnwick::desktop {

// The result keys are snake_case like the fields, unlike the camelCase argument keys further down;
// renaming one changes the record that callers receive.
void tarnwick_describe(rec::Fields<LoadedModels>& f) {
    using T = LoadedModels;
    f.name("LoadedModels")
        .required("upscale", &T::upscale)
        .required("segmentation", &T::segmentation)
        .required("yolox_s", &T::yolox_s);
}

void tarnwick_describe(rec::Fields<ModelAvailability>& f) {
    using T = ModelAvailability;
    f.name("ModelAvailability")
        .required("yolox_s", &T::yolox_s)
        .required("modnet", &T::modnet)
        .required("u2net", &T::u2net);
}

namespace {
// A linear search; an empty list holds nothing, so the answer is then false.
bool holds(const std::vector<AIOperation>& ops, AIOperation op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}
}  // namespace

// Infers models from what can be done: either upscale factor counts as the upscale model, and
// either background operation as segmentation. The list {Upscale4x, DetectObjects} gives upscale
// true, segmentation false and yolox_s true; an empty list leaves all three false.
LoadedModels loaded_models(const std::vector<AIOperation>& ops) {
    LoadedModels m;
    m.upscale = holds(ops, AIOperation::Upscale2x) || holds(ops, AIOperation::Upscale4x);
    m.segmentation = holds(ops, AIOperation::BlurBackground) || holds(ops, AIOperation::RemoveBackground);
    m.yolox_s = holds(ops, AIOperation::DetectObjects);
    return m;
}

ModelAvailability model_availability(const std::vector<AIOperation>& ops) {
    // Only whether some model is there is known; the two named detectors are not offered.
    ModelAvailability m;
    // One operation of whatever kind is enough: a list with just Upscale2x sets this flag, while
    // an empty list leaves it false. The other two fields keep their false initialisers in both
    // cases.
    m.u2net = !ops.empty();
    return m;
}

// The order of the tests is the priority. With transparency and quality both wanted, the second
// test returns "png" before "webp" is reached, and PNG can still hold the transparency. Animation
// wins over both other wishes, and with no wish at all the answer is "jpg".
std::string suggest_output_format(bool needs_transparency, bool needs_animation, bool prefer_quality) {
    if (needs_animation) return "gif";
    if (prefer_quality) return "png";
    if (needs_transparency) return "webp";
    return "jpg";
}

// Both halves are needed: a machine can report a GPU while the chosen provider is still the CPU,
// and that counts as not usable.
bool gpu_usable(const HardwareInfo& info) {
    return info.gpu.has_value() && info.ai_accelerator.provider_type != ExecutionProvider::CPU;
}

namespace {

// The target system is read (its kind is checked) and has no effect.
struct CliPathArgs {
    std::string path;
    std::optional<std::string> target_os;
};
// Only "path" is required; without "targetOs" the field stays empty, which changes nothing in the
// answer.
void tarnwick_describe(rec::Fields<CliPathArgs>& f) {
    f.name("CliPathArgs").required("path", &CliPathArgs::path).optional("targetOs", &CliPathArgs::target_os);
}

// All three keys are described as required, so the false initialisers are not meant as a fallback
// for a key left out.
struct FormatNeedsArgs {
    bool needs_transparency = false;
    bool needs_animation = false;
    bool prefer_quality = false;
};
void tarnwick_describe(rec::Fields<FormatNeedsArgs>& f) {
    using T = FormatNeedsArgs;
    f.name("FormatNeedsArgs")
        .required("needsTransparency", &T::needs_transparency)
        .required("needsAnimation", &T::needs_animation)
        .required("preferQuality", &T::prefer_quality);
}

// The settings stay raw JSON here; nothing in this struct or its description checks their shape
// before they go to the template store.
struct NewTemplateArgs {
    std::string name;
    std::string description;
    nlohmann::json settings;
};
void tarnwick_describe(rec::Fields<NewTemplateArgs>& f) {
    f.name("NewTemplateArgs")
        .required("name", &NewTemplateArgs::name)
        .required("description", &NewTemplateArgs::description)
        .required("settings", &NewTemplateArgs::settings);
}

struct TemplateNameArgs {
    std::string name;
};
void tarnwick_describe(rec::Fields<TemplateNameArgs>& f) { f.name("TemplateNameArgs").required("name", &TemplateNameArgs::name); }

// The field ends in an underscore because "template" is a C++ keyword; the key in the record has
// no underscore.
struct TemplateArgs {
    BatchJobTemplate template_;
};
void tarnwick_describe(rec::Fields<TemplateArgs>& f) { f.name("TemplateArgs").required("template", &TemplateArgs::template_); }

struct TemplateCopyArgs {
    std::string original_name;
    std::string new_name;
};
void tarnwick_describe(rec::Fields<TemplateCopyArgs>& f) {
    f.name("TemplateCopyArgs")
        .required("originalName", &TemplateCopyArgs::original_name)
        .required("newName", &TemplateCopyArgs::new_name);
}

}  // namespace

// The handlers look their state up by type when they run, so the context must be able to supply
// both AppState and TemplateManagerState by then. Every command here is registered as Sync.
void register_short_commands(CommandTable& table) {
    // Works on the flag shared through AppState. The return type is spelled out because "return
    // {}" gives a lambda nothing to deduce it from.
    table.add("reset_cancel", CommandKind::Sync, [](CommandContext& ctx) -> Status {
        ctx.state<AppState>().cancel_flag->reset();
        return {};
    });

    // The path comes back exactly as sent; the target system is read and has no effect.
    table.add("normalize_path_for_cli", CommandKind::Sync,
              [](CommandContext&, CliPathArgs a) -> Result<std::string> { return std::move(a.path); });

    // The explicit Result type lets the plain string returned by the helper be wrapped as a
    // success; the other lambdas with a Result return type rely on the same conversion.
    table.add("suggest_output_format", CommandKind::Sync,
              [](CommandContext&, FormatNeedsArgs a) -> Result<std::string> {
                  return suggest_output_format(a.needs_transparency, a.needs_animation, a.prefer_quality);
              });

    // The operation list is asked for on each call, so the answer follows the processor's present
    // state and is not remembered between calls.
    table.add("get_loaded_models", CommandKind::Sync, [](CommandContext& ctx) -> Result<LoadedModels> {
        return loaded_models(ctx.state<AppState>().ai_processor->available_operations());
    });

    table.add("check_model_availability", CommandKind::Sync,
              [](CommandContext& ctx) -> Result<ModelAvailability> {
                  return model_availability(ctx.state<AppState>().ai_processor->available_operations());
              });

    // Hands out the raw list from which the two model queries above draw their flags.
    table.add("ai_get_available_operations", CommandKind::Sync,
              [](CommandContext& ctx) -> Result<std::vector<AIOperation>> {
                  return ctx.state<AppState>().ai_processor->available_operations();
              });

    // The template store's commands: bodies of the store, state TemplateManagerState.
    table.add("save_batch_template", CommandKind::Sync,
              [](CommandContext& ctx, NewTemplateArgs a) -> Result<BatchJobTemplate> {
                  // The argument struct was taken by value and is not used again, so its strings
                  // and JSON can be moved on instead of copied.
                  return save_batch_template(ctx.state<TemplateManagerState>(), std::move(a.name),
                                             std::move(a.description), std::move(a.settings));
              });
    table.add("load_batch_template", CommandKind::Sync,
              [](CommandContext& ctx, TemplateNameArgs a) -> Result<BatchJobTemplate> {
                  return load_batch_template(ctx.state<TemplateManagerState>(), a.name);
              });
    table.add("list_batch_templates", CommandKind::Sync,
              [](CommandContext& ctx) -> Result<std::vector<BatchJobTemplate>> {
                  return list_batch_templates(ctx.state<TemplateManagerState>());
              });
    // The whole template is sent, not a name plus changes; the answer carries only success or an
    // error, unlike the save, copy and run commands, which return a template.
    table.add("update_batch_template", CommandKind::Sync, [](CommandContext& ctx, TemplateArgs a) -> Status {
        return update_batch_template(ctx.state<TemplateManagerState>(), a.template_);
    });
    table.add("delete_batch_template", CommandKind::Sync, [](CommandContext& ctx, TemplateNameArgs a) -> Status {
        return delete_batch_template(ctx.state<TemplateManagerState>(), a.name);
    });
    table.add("duplicate_batch_template", CommandKind::Sync,
              [](CommandContext& ctx, TemplateCopyArgs a) -> Result<BatchJobTemplate> {
                  return duplicate_batch_template(ctx.state<TemplateManagerState>(), a.original_name, a.new_name);
              });
    table.add("record_template_run", CommandKind::Sync,
              [](CommandContext& ctx, TemplateNameArgs a) -> Result<BatchJobTemplate> {
                  return record_template_run(ctx.state<TemplateManagerState>(), a.name);
              });

    // Probes afresh at every call; the cached report of the hardware commands is not used.
    table.add("test_gpu_available", CommandKind::Sync,
              [](CommandContext&) -> Result<bool> { return gpu_usable(probe_hardware()); });
}

}  // namespace tarnwick::desktop
