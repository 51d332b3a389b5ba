/*
 * Answers the page's dialog calls by turning their JSON arguments into the shell's dialog options,
 * showing the dialog and returning the user's choice. The describe functions map JSON keys to
 * struct fields, so a handler receives its arguments already filled in. The open and save handlers
 * also record the chosen paths in the shared FileAccessGrants when the registry holds one, which
 * ties a user's pick to what the text-file commands may touch. The message and confirm handlers
 * only pass text to the shell.
 */
#include "plugins/dispatch_plugins.hpp"

#include "commands/commands_files.hpp"
#include "dispatch.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {

void tarnwick_describe(rec::Fields<DialogFilterArg>& f) {
    f.name("DialogFilter").required("name", &DialogFilterArg::name).required("extensions", &DialogFilterArg::extensions);
}

void tarnwick_describe(rec::Fields<DialogOptionsArg>& f) {
    using T = DialogOptionsArg;
    // Every key is optional, so an empty object is a valid request. The handlers supply the
    // fallbacks: an empty title, no filters, and false for both switches.
    f.name("DialogOptions")
        .optional("title", &T::title)
        .optional("defaultPath", &T::default_path)
        .optional("filters", &T::filters)
        .optional("directory", &T::directory)
        .optional("multiple", &T::multiple);
}

namespace {

std::vector<DialogFilter> filters_of(const DialogOptionsArg& o) {
    std::vector<DialogFilter> out;
    // Filters left out give an empty list, the same result as an empty array from the page.
    if (o.filters)
        for (const auto& f : *o.filters) out.push_back({f.name, f.extensions});
    return out;
}

// The dialogs' arguments; a title or options left out (or null) are empty.
struct DialogArgs {
    DialogOptionsArg options;
};
void tarnwick_describe(rec::Fields<DialogArgs>& f) { f.name("DialogArgs").defaulted("options", &DialogArgs::options); }

struct MessageArgs {
    std::string message;
    std::string title;
    std::optional<std::string> kind;
};
void tarnwick_describe(rec::Fields<MessageArgs>& f) {
    f.name("MessageArgs")
        .required("message", &MessageArgs::message)
        .defaulted("title", &MessageArgs::title)
        .optional("kind", &MessageArgs::kind);
}

struct ConfirmArgs {
    std::string message;
    std::string title;
};
void tarnwick_describe(rec::Fields<ConfirmArgs>& f) {
    f.name("ConfirmArgs").required("message", &ConfirmArgs::message).defaulted("title", &ConfirmArgs::title);
}

// Anything other than the two exact, case-sensitive words gives Info, including a kind that was
// left out, since an empty optional equals no string. For example "error" gives Error, but "Error"
// gives Info.
MessageKind kind_of(const std::optional<std::string>& kind) {
    if (kind == "warning") return MessageKind::Warning;
    if (kind == "error") return MessageKind::Error;
    return MessageKind::Info;
}

}  // namespace

void register_dialog_plugin_commands(CommandTable& table) {
    // Answers null when cancelled, a path, or a list of paths when several may be chosen.
    table.add("plugin:dialog|open", CommandKind::Async,
              [](CommandContext& ctx, DialogArgs a) -> Result<nlohmann::json> {
                  const DialogOptionsArg& opts = a.options;
                  OpenDialogOptions options;
                  options.title = opts.title.value_or("");
                  options.directory = opts.directory.value_or(false);
                  options.multiple = opts.multiple.value_or(false);
                  options.default_path = opts.default_path;
                  options.filters = filters_of(opts);
                  std::vector<std::string> picked = ctx.shell().open_dialog(options);
                  // What the user picked becomes readable by the text-file commands.
                  if (auto grants = ctx.registry().find<FileAccessGrants>())
                      for (const auto& p : picked) options.directory ? grants->grant_folder(p) : grants->grant_read(p);
                  if (picked.empty()) return nlohmann::json(nullptr);
                  // The shape follows the request and not the number of picks: with `multiple`
                  // set, one chosen file still comes back as a list of one. The empty case must be
                  // handled first, because front() needs an element.
                  if (options.multiple) return nlohmann::json(picked);
                  return nlohmann::json(picked.front());
              });

    table.add("plugin:dialog|save", CommandKind::Async,
              [](CommandContext& ctx, DialogArgs a) -> Result<std::optional<std::string>> {
                  // Only the title, default path and filters are used here; `directory` and
                  // `multiple` have no effect on a save.
                  const DialogOptionsArg& opts = a.options;
                  SaveDialogOptions options;
                  options.title = opts.title.value_or("");
                  options.default_path = opts.default_path;
                  options.filters = filters_of(opts);
                  auto chosen = ctx.shell().save_dialog(options);
                  // The grant is for writing, unlike the open dialog's, and is given only when a
                  // path was chosen. A cancelled dialog returns an empty optional.
                  if (auto grants = ctx.registry().find<FileAccessGrants>(); grants && chosen) grants->grant_write(*chosen);
                  return chosen;
              });

    // The page's alert: the page does not wait for it.
    table.add("plugin:dialog|message", CommandKind::Async, [](CommandContext& ctx, MessageArgs a) -> Status {
        ctx.shell().message_dialog(a.title, a.message, kind_of(a.kind));
        return {};
    });

    // The page's confirm, made asynchronous: resolves to the user's answer.
    table.add("plugin:dialog|confirm", CommandKind::Async, [](CommandContext& ctx, ConfirmArgs a) -> Result<bool> {
        return ctx.shell().confirm_dialog(a.title, a.message);
    });
}

}  // namespace tarnwick::desktop
