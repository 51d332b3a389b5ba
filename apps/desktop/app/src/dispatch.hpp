#pragma once
// The desktop command table and the dispatcher built from it.
//
// Every command the page can call is one entry: its name, whether it is synchronous or
// asynchronous, its handler and, through the handler's parameter and return types, its
// argument record and its result record. The argument record is described as any record is
// (rec::Fields, its keys the page's camel-case argument keys), and the table reads each key of
// it from the call's parsed JSON with the core's record reader. Dispatch, the argument errors,
// the reply forms and "every call is answered once" all follow from the entry; a handler never
// sees the channel.
//
//   struct ThumbnailUrlArgs {
//       std::string path;
//       std::optional<uint32_t> max_size;
//   };
//   void tarnwick_describe(rec::Fields<ThumbnailUrlArgs>& f) {
//       f.name("ThumbnailUrlArgs").required("path", &ThumbnailUrlArgs::path)
//           .optional("maxSize", &ThumbnailUrlArgs::max_size);
//   }
//
//   void register_example_commands(CommandTable& table) {
//       table.add("get_thumbnail_data_url", CommandKind::Sync,
//                 [](CommandContext&, ThumbnailUrlArgs a) -> Result<std::string> { ... });
//       table.add("clear_thumbnail_cache", CommandKind::Sync, [](CommandContext&) -> Status { ... });
//   }
//
// A handler returns Result<T> (T written as compact JSON by its record writer), Status (null),
// or Result<JsonText> (a body that already wrote its compact text). A failure's outermost message
// is the reply's text, unchanged. A handler that throws is answered with "Command {} failed: {}".
//
// Threading: each kind of command has a lane of its own, so that one kind of work never holds
// back another. Synchronous commands run one at a time, in the order the page called them, on one
// serial worker, so that a probe or a decode never holds up the window's event loop. Asynchronous
// commands run concurrently: the long ones (conversions, AI, batches, object filters) on a pool as
// large as the processors; the others (dialogs, a folder scan, one preview) at once, on a lane that
// starts another worker whenever all of its workers are busy, so that a dialog or a scan is
// answered while the long lane is full.

#include "shell.hpp"
#include "state.hpp"

#include "tarnwick/base/error.hpp"
#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/json_tree.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::desktop {

// Sync: answered in call order, one at a time, on the serial lane.
// Async: answered promptly whatever else runs: work that waits for the user (a dialog) or is light
//        (a folder scan, one preview, starting the monitor).
// Long: heavy work that may take minutes: it waits for a free worker of the long lane.
enum class CommandKind { Sync, Async, Long };

// The prompt lane grows up to this many workers; past that a call waits for a free one.
inline constexpr std::size_t kMaxPromptWorkers = 64;

// Calls whose argument text is larger than this are refused before it is parsed.
inline constexpr std::size_t kMaxArgsBytes = 32u * 1024 * 1024;

// "Command {} not found": the answer to a name that no command bears.
std::string command_not_found_text(std::string_view command);
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// A result whose compact JSON text the body has already written.
struct JsonText {
    std::string text;
};

// The arguments of one call: the raw text, parsed on first use (arms without arguments never
// look at it).
class CallArgs {
public:
    CallArgs(std::string command, std::string args_json, bool bytes_payload)
        : command_(std::move(command)), text_(std::move(args_json)), bytes_(bytes_payload) {}

    const std::string& command() const { return command_; }

    // The value under `key`: nullptr when the key is absent (or the body is not an object).
    // Fails with the full argument error text for a bytes payload or an unreadable body.
    Result<const nlohmann::json*> lookup(std::string_view key);

private:
    std::string command_;
    std::string text_;
    bool bytes_;
    bool parsed_ = false;
    std::optional<std::string> parse_error_;
    nlohmann::json tree_;
};

// What a handler may reach besides its arguments.
class CommandContext {
public:
    CommandContext(std::string_view command, Shell& shell, const StateRegistry& state,
                   const std::atomic<bool>* closing = nullptr)
        : command_(command), shell_(&shell), state_(&state), closing_(closing) {}

    std::string_view command() const { return command_; }
    Shell& shell() const { return *shell_; }
    // The managed state of type T. Start-up registers every kind before the first call, so a
    // missing one is a fault of the program: it throws, and the call fails with its text.
    template <class T>
    T& state() const {
        return state_->require<T>(command_);
    }
    const StateRegistry& registry() const { return *state_; }
    // True once the back end is being torn down: a command that loops (a monitor, a long
    // batch) ends at its next check, since the back end waits for running commands.
    bool closing() const { return closing_ && closing_->load(std::memory_order_acquire); }

private:
    std::string_view command_;
    Shell* shell_;
    const StateRegistry* state_;
    const std::atomic<bool>* closing_;
};

// ---------------------------------------------------------------------------------------------
// Arguments.

// One declared argument as the page must send it: its key, whether it may be left out
// (or null), and the shape of its value: "text", "number", "boolean", "value" (anything
// JSON), {"list": shape} or {"record": {key: "required" | "optional"}}.
struct ArgSpec {
    std::string key;
    bool required = true;
    nlohmann::json shape;
};

namespace detail {

// Reads a command's argument record, key by key in the order its description lists them: each
// key is looked up in the call's arguments and read alone, so that a failure names its key. A
// required key left out fails with "command {} missing required key {}"; a key that may be left
// out may also be null, and then takes its default (none for an optional value). The first
// failure stops the reading.
template <rec::DescribedRecord A>
Result<A> read_arg_record(CallArgs& call) {
    A out{};
    for (const auto& f : rec::fields_of<A>().fields()) {
        TRY_ASSIGN(const nlohmann::json* v, call.lookup(f.key));
        if (!v || (v->is_null() && f.sort != rec::Sort::Required)) {
            if (f.sort == rec::Sort::Required)
                return Error(invalid_args_text(f.key, call.command(),
                                               "command " + call.command() + " missing required key " + f.key));
            if (f.on_missing) f.on_missing(out);
            continue;
        }
        rec::JsonTreeSource src(*v, rec::TreeOrigin::Channel);
        Status read = f.read(src, out);
        if (read.ok()) read = src.finish();
        if (!read.ok()) return Error(invalid_args_text(f.key, call.command(), read.error().message()));
    }
    return out;
}

template <rec::DescribedRecord A>
std::vector<ArgSpec> arg_record_specs() {
    std::vector<ArgSpec> specs;
    for (const auto& f : rec::fields_of<A>().fields())
        specs.push_back({f.key, f.sort == rec::Sort::Required, f.shape ? f.shape() : nlohmann::json("value")});
    return specs;
}

// The argument record a handler takes: the second parameter of (CommandContext&, A).
template <class M>
struct HandlerRecord;
template <class C, class R, class A>
struct HandlerRecord<R (C::*)(CommandContext&, A) const> {
    using type = std::remove_cvref_t<A>;
};
template <class C, class R, class A>
struct HandlerRecord<R (C::*)(CommandContext&, A)> {
    using type = std::remove_cvref_t<A>;
};

template <class R>
struct ResultTraits;
template <>
struct ResultTraits<Status> {
    static Result<std::string> reply_text(Status&& r) {
        if (!r.ok()) return std::move(r).error();
        return std::string("null");
    }
};
template <class T>
struct ResultTraits<Result<T>> {
    static Result<std::string> reply_text(Result<T>&& r) {
        if (!r.ok()) return std::move(r).error();
        if constexpr (std::is_same_v<T, JsonText>) {
            return std::move(r).value().text;
        } else {
            // The channel's readers take null for an absent float, so NaN and infinities are
            // written as null here (files refuse them instead).
            return rec::write_json(r.value(), rec::JsonStyle::Compact, rec::NonFinite::WriteNull);
        }
    }
};

}  // namespace detail

// The reply text of a finished call: compact JSON for a success, the message for a failure.
struct Outcome {
    bool ok = false;
    std::string text;
};

// ---------------------------------------------------------------------------------------------

class CommandTable {
public:
    using Runner = std::function<Outcome(CallArgs&, CommandContext&)>;
    struct Entry {
        std::string name;
        CommandKind kind;
        Runner run;
        std::vector<ArgSpec> args;  // in declaration order
    };

    // Adds one command. A name can be added once; a second add is a fault of the program and
    // throws std::logic_error at start-up.
    //
    // A command with arguments: they are one described record (its keys are the page's
    // argument keys), and the handler takes (CommandContext&, Record).
    template <class F>
        requires(!std::is_invocable_v<F&, CommandContext&>)
    void add(std::string_view name, CommandKind kind, F handler) {
        using A = typename detail::HandlerRecord<decltype(&F::operator())>::type;
        static_assert(rec::DescribedRecord<A>, "a command's arguments are one described record");
        using R = std::invoke_result_t<F&, CommandContext&, A>;
        Runner run = [handler = std::move(handler)](CallArgs& call, CommandContext& ctx) -> Outcome {
            auto args = detail::read_arg_record<A>(call);
            if (!args.ok()) return {false, args.error().message()};
            return finish<R>(handler(ctx, std::move(args).value()));
        };
        insert(Entry{std::string(name), kind, std::move(run), detail::arg_record_specs<A>()});
    }
    // A command without arguments (it never looks at the call's body): the handler takes
    // (CommandContext&).
    template <class F>
        requires std::is_invocable_v<F&, CommandContext&>
    void add(std::string_view name, CommandKind kind, F handler) {
        using R = std::invoke_result_t<F&, CommandContext&>;
        Runner run = [handler = std::move(handler)](CallArgs&, CommandContext& ctx) -> Outcome {
            return finish<R>(handler(ctx));
        };
        insert(Entry{std::string(name), kind, std::move(run), {}});
    }

    // Runs once, after the window exists and before the first call (in registration order).
    void on_setup(std::function<void(Shell&, const StateRegistry&)> hook) { setup_.push_back(std::move(hook)); }
    // Runs when the main window is being closed (in registration order).
    void on_close(std::function<void(const StateRegistry&)> hook) { close_.push_back(std::move(hook)); }
    // Runs when the back end stops: after its running commands can see closing() answer true,
    // before it waits for them; for stopping work that does not ask closing() itself.
    void on_stop(std::function<void(const StateRegistry&)> hook) { stop_.push_back(std::move(hook)); }

    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted
    // Every command with its kind and arguments, by name: what the page may call, written
    // for the page's own tests ({"name": {"kind": "sync", "args": [{"key", "required",
    // "shape"}]}}).
    nlohmann::json describe() const;
    const std::vector<std::function<void(Shell&, const StateRegistry&)>>& setup_hooks() const { return setup_; }
    const std::vector<std::function<void(const StateRegistry&)>>& close_hooks() const { return close_; }
    const std::vector<std::function<void(const StateRegistry&)>>& stop_hooks() const { return stop_; }

private:
    template <class R>
    static Outcome finish(R&& result) {
        auto text = detail::ResultTraits<R>::reply_text(std::move(result));
        if (!text.ok()) return {false, text.error().message()};
        return {true, std::move(text).value()};
    }
    void insert(Entry entry);
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::vector<std::function<void(Shell&, const StateRegistry&)>> setup_;
    std::vector<std::function<void(const StateRegistry&)>> close_;
    std::vector<std::function<void(const StateRegistry&)>> stop_;
};

// The back end over one command table: reads, runs and answers every call. `long_workers` is
// the size of the long lane (0: one per usable processor, at least 4).
class Dispatcher;
std::unique_ptr<Backend> make_dispatcher(CommandTable table, StateRegistry state, std::size_t long_workers = 0);

}  // namespace tarnwick::desktop
