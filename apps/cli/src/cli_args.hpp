#pragma once
// The command line of tarnwickcli: one table entry per subcommand (name, about text, the
// argument record with each option bound to one of its members, the handler), and a parser
// (CLI11 does the tokenizing) that gives every subcommand the same behaviour:
//
//  - exit status 0 for help and version output (on standard output), 2 for any usage error
//    (message, usage line and a hint on standard error), 1 is left to failing handlers;
//  - values are checked against their type strictly: decimal digits only for integers (no
//    hex, octal, blanks, signs other than '+', or locale), "true"/"false" for booleans,
//    plain decimal/exponent notation (and inf/infinity/nan) for floats;
//  - the global flags (-v/--verbose, -q/--quiet, --no-color) are accepted before and after
//    the subcommand name; a subcommand argument with the same id (thumbnail's `verbose`) or
//    the same short form (thumbnail's `-q`, `-h`) wins inside that subcommand, and the
//    values of same-id arguments are merged with the global flag;
//  - an argument given twice at the same level is a usage error, except repeatable lists;
//  - `help [COMMAND]`, `-h`/`--help` (long only where `-h` is taken), `-V`/`--version`.
//
// Adding a subcommand takes an argument record, a handler and one table entry, in its own
// file under commands/:
//
//     #include "cli_args.hpp"
//     namespace tarnwick::cli {
//     namespace {
//     struct AiBlurArgs {
//         std::filesystem::path input;     // required positional
//         std::filesystem::path output;
//         float strength = 20.0f;          // the default: help shows "[default: 20.0]"
//         std::optional<std::string> mask; // absent unless given
//     };
//     Status run_ai_blur(const AiBlurArgs& a, const GlobalFlags& g) {
//         ...
//         return {};                       // or an Error: report + exit status 1
//     }
//     CommandSpec ai_blur_command() {
//         using A = AiBlurArgs;
//         return command<A>("ai-blur", "AI blur background (portrait mode effect)",
//             {bind::positional(&A::input, "input").help("Input image path"),
//              bind::positional(&A::output, "output").help("Output image path"),
//              bind::option(&A::strength, "strength").short_name('s').help("Blur strength (sigma)"),
//              bind::option(&A::mask, "mask").help("Mask image path")},
//             run_ai_blur);
//     }
//     }  // namespace
//     TWK_CLI_COMMAND(order::ai_blur, ai_blur_command);
//     }  // namespace tarnwick::cli
//
// The value type follows from the member's type (path, string, uint8_t, uint32_t, uint64_t,
// float, bool, vector<uint32_t>, vector<string> (comma-separated texts); std::optional of one of these for an option that may be
// absent). A non-optional option's default is the member's initial value in the record, so it
// is written once, and help shows it from there. A `bind::flag` member is false unless given.
// The long form of an option is its id in kebab case, its value name the id in capitals;
// both can be overridden. Subcommands are listed in help in the order of `order::`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick::cli {

enum class ValueType {
    Flag,     // no value; false unless given
    Text,     // any text
    Path,     // any text, read as a path
    U8,       // 0..255
    U32,      // 0..4294967295
    Usize,    // 0..2^64-1 (machine word)
    F32,      // decimal or exponent notation, optional sign, inf/infinity/nan
    Bool,     // exactly "true" or "false"
    U32List,  // comma-separated U32 values; every occurrence appends
    TextList, // comma-separated texts; every occurrence appends its pieces
};

class Arg {
public:
    // A required positional argument (positionals are taken in declaration order).
    static Arg positional(std::string id, ValueType type);
    // An optional positional argument.
    static Arg optional_positional(std::string id, ValueType type);
    // A valued option, long form from the id.
    static Arg option(std::string id, ValueType type);
    // A flag (no value), long form from the id.
    static Arg flag(std::string id);

    Arg short_name(char c) && { short_ = c; return std::move(*this); }
    Arg long_name(std::string l) && { long_ = std::move(l); return std::move(*this); }
    Arg value_name(std::string v) && { value_name_ = std::move(v); return std::move(*this); }
    // A default is a text parsed like a given value.
    Arg default_value(std::string d) && { default_ = std::move(d); return std::move(*this); }
    Arg help(std::string h) && { help_ = std::move(h); return std::move(*this); }
    // Every occurrence appends its values (otherwise a second occurrence is a usage error).
    Arg repeatable() && { repeatable_ = true; return std::move(*this); }
    // An option that must be given.
    Arg required() && { required_ = true; return std::move(*this); }
    // Must be given unless the flag `other` is.
    Arg required_unless(std::string other) && { required_unless_ = std::move(other); return std::move(*this); }
    // May not be given together with the argument `other`.
    Arg conflicts_with(std::string other) && { conflicts_with_ = std::move(other); return std::move(*this); }

    const std::string& id() const { return id_; }
    ValueType type() const { return type_; }
    bool is_positional() const { return positional_; }
    bool is_required() const { return required_; }
    char short_form() const { return short_; }
    const std::string& long_form() const { return long_; }
    const std::string& value_name_text() const { return value_name_; }
    const std::optional<std::string>& default_text() const { return default_; }
    const std::string& help_text() const { return help_; }
    bool is_repeatable() const {
        return repeatable_ || type_ == ValueType::U32List || type_ == ValueType::TextList;
    }
    const std::string& required_unless_id() const { return required_unless_; }
    const std::string& conflicts_with_id() const { return conflicts_with_; }

private:
    Arg(std::string id, ValueType type, bool positional, bool required);
    std::string id_;
    ValueType type_;
    bool positional_;
    bool required_;
    char short_ = 0;
    std::string long_;
    std::string value_name_;
    std::optional<std::string> default_;
    std::string help_;
    bool repeatable_ = false;
    std::string required_unless_;
    std::string conflicts_with_;
};

using Value = std::variant<bool, std::string, std::uint8_t, std::uint32_t, std::uint64_t, float,
                           std::vector<std::uint32_t>, std::vector<std::string>>;

// The parsed values of one subcommand, by argument id. Flags are always present (false
// when absent); options with a default always hold a value; other options and optional
// positionals are absent when not given. Asking for an id that the table does not define,
// or with the wrong type, is a programming error (std::logic_error).
class Matches {
public:
    bool flag(std::string_view id) const;
    std::optional<std::string> text(std::string_view id) const;  // Text and Path
    std::optional<std::filesystem::path> path(std::string_view id) const;
    std::optional<std::uint8_t> u8(std::string_view id) const;
    std::optional<std::uint32_t> u32(std::string_view id) const;
    std::optional<std::uint64_t> usize(std::string_view id) const;
    std::optional<float> f32(std::string_view id) const;
    std::optional<bool> boolean(std::string_view id) const;
    std::vector<std::uint32_t> u32_list(std::string_view id) const;  // empty when absent
    std::vector<std::string> text_list(std::string_view id) const;   // empty when absent
    bool contains(std::string_view id) const;

    void set(std::string id, Value v) { values_[std::move(id)] = std::move(v); }
    void declare(std::string id) { declared_.emplace(std::move(id), true); }

private:
    const Value* find(std::string_view id) const;
    std::map<std::string, Value, std::less<>> values_;
    std::map<std::string, bool, std::less<>> declared_;
};

// The global flags, merged from both sides of the subcommand name.
struct GlobalFlags {
    bool verbose = false;
    bool quiet = false;
    bool no_color = false;
};

using Handler = std::function<Status(const Matches&, const GlobalFlags&)>;

struct CommandSpec {
    std::string name;   // kebab case, as typed on the command line
    std::string about;  // one line, shown in help
    std::vector<Arg> args;
    Handler run;
};

// Order of the subcommands in help (and of attachment to the root command).
namespace order {
inline constexpr int convert = 10, batch = 20, job_ui = 30, job_file = 40, job = 50,
                     formats = 60, validate = 70, ai_upscale = 80, ai_blur = 90,
                     ai_remove_background = 100, ai_detect = 110, thumbnail = 120;
}

// Registers a subcommand at start-up. Use TWK_CLI_COMMAND at namespace scope.
struct CommandRegistration {
    CommandRegistration(int order, CommandSpec (*make)());
};
#define TWK_CLI_CONCAT_INNER(a, b) a##b
#define TWK_CLI_CONCAT(a, b) TWK_CLI_CONCAT_INNER(a, b)
#define TWK_CLI_COMMAND(order_value, make_fn)                                              \
    static const ::tarnwick::cli::CommandRegistration TWK_CLI_CONCAT(twk_cli_reg_, __LINE__) { \
        order_value, make_fn                                                               \
    }

// Every registered subcommand, in order.
std::vector<CommandSpec> registered_commands();

// The fixed texts of the root command.
inline constexpr std::string_view kRootName = "tarnwick";
// The release number comes from the build (TARNWICK_VERSION, CMake's project version).
inline constexpr std::string_view kVersionText =
    "Tarnwick " TARNWICK_VERSION " (CLI 0.1.0, UTC 2026-09-17T07:35:16Z)";
inline constexpr std::string_view kRootAbout =
    "Offline image optimization with AI upscaling, direct icon generation, and smart object "
    "filtering";

// A parse that ends the run before any subcommand: help, version or a usage error.
struct ParseExit {
    int status = 0;        // 0 help/version, 2 usage error
    std::string out_text;  // for standard output
    std::string err_text;  // for standard error
};

struct Invocation {
    const CommandSpec* command = nullptr;  // points into the `commands` handed to the parser
    Matches matches;
    GlobalFlags globals;
};

// Parses `argv` (argv[0] names the program; its file name is shown in usage lines).
std::variant<Invocation, ParseExit> parse_command_line(const std::vector<CommandSpec>& commands,
                                                       const std::vector<std::string>& argv);

// Strict value parsing, as the parser applies it (exposed for tests). The error text is
// the reason shown after the value in a usage error.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
using tarnwick::parse_f32;  // the core's strict float reader
Result<bool> parse_bool(std::string_view text);
Result<std::vector<std::uint32_t>> parse_u32_list(std::string_view text);


// ---------------------------------------------------------------------------------------
// Options bound to the members of an argument record

namespace detail {

template <class T>
struct optional_of {
    using type = void;
};
template <class T>
struct optional_of<std::optional<T>> {
    using type = T;
};

template <class T>
inline constexpr bool kNoValueType = false;

template <class T>
constexpr ValueType value_type_of() {
    if constexpr (std::is_same_v<T, std::filesystem::path>) return ValueType::Path;
    else if constexpr (std::is_same_v<T, std::string>) return ValueType::Text;
    else if constexpr (std::is_same_v<T, bool>) return ValueType::Bool;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return ValueType::U8;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueType::U32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueType::Usize;
    else if constexpr (std::is_same_v<T, float>) return ValueType::F32;
    else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) return ValueType::U32List;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ValueType::TextList;
    else static_assert(kNoValueType<T>, "no command-line value type for this member type");
}

// The parsed value of `id` as the member's type; absent when not given and without default.
template <class T>
std::optional<T> read_value(const Matches& m, std::string_view id) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) return m.path(id);
    else if constexpr (std::is_same_v<T, std::string>) return m.text(id);
    else if constexpr (std::is_same_v<T, bool>) return m.boolean(id);
    else if constexpr (std::is_same_v<T, std::uint8_t>) return m.u8(id);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return m.u32(id);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return m.usize(id);
    else if constexpr (std::is_same_v<T, float>) return m.f32(id);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!m.contains(id)) return std::nullopt;
        return m.text_list(id);
    } else {
        if (!m.contains(id)) return std::nullopt;
        return m.u32_list(id);
    }
}

// The text of a default as a user would type it; empty for "no default to show".
std::string default_text_of(const std::filesystem::path& v);
std::string default_text_of(const std::string& v);
std::string default_text_of(bool v);
std::string default_text_of(std::uint64_t v);
std::string default_text_of(float v);
std::string default_text_of(const std::vector<std::uint32_t>& v);
inline std::string default_text_of(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}
inline std::string default_text_of(std::uint8_t v) { return default_text_of(std::uint64_t{v}); }
inline std::string default_text_of(std::uint32_t v) { return default_text_of(std::uint64_t{v}); }

}  // namespace detail

// One argument of a table bound to a member of the record `Args`.
template <class Args>
class Binding {
public:
    using Apply = std::function<void(const Matches&, Args&)>;
    Binding(Arg arg, Apply apply) : arg_(std::move(arg)), apply_(std::move(apply)) {}
    // A binding to a member of a base record serves every record derived from it (a
    // command's record that extends a core request).
    template <class Base>
        requires(std::is_base_of_v<Base, Args> && !std::is_same_v<Base, Args>)
    Binding(Binding<Base> base)
        : arg_(base.arg()), apply_([base = std::move(base)](const Matches& m, Args& out) { base.apply(m, out); }) {}

    Binding short_name(char c) && { arg_ = std::move(arg_).short_name(c); return std::move(*this); }
    Binding long_name(std::string l) && { arg_ = std::move(arg_).long_name(std::move(l)); return std::move(*this); }
    Binding value_name(std::string v) && { arg_ = std::move(arg_).value_name(std::move(v)); return std::move(*this); }
    Binding help(std::string h) && { arg_ = std::move(arg_).help(std::move(h)); return std::move(*this); }
    Binding repeatable() && { arg_ = std::move(arg_).repeatable(); return std::move(*this); }
    Binding required() && { arg_ = std::move(arg_).required(); return std::move(*this); }
    Binding required_unless(std::string other) && {
        arg_ = std::move(arg_).required_unless(std::move(other));
        return std::move(*this);
    }
    Binding conflicts_with(std::string other) && {
        arg_ = std::move(arg_).conflicts_with(std::move(other));
        return std::move(*this);
    }

    const Arg& arg() const { return arg_; }
    void apply(const Matches& m, Args& out) const { apply_(m, out); }

private:
    Arg arg_;
    Apply apply_;
};

namespace bind {

// A positional argument: required for a plain member, optional for a std::optional one.
template <class Args, class M>
Binding<Args> positional(M Args::*member, std::string id) {
    using Inner = typename detail::optional_of<M>::type;
    if constexpr (std::is_void_v<Inner>) {
        Arg arg = Arg::positional(id, detail::value_type_of<M>());
        return {std::move(arg), [member, id](const Matches& m, Args& out) {
                    if (auto v = detail::read_value<M>(m, id)) out.*member = std::move(*v);
                }};
    } else {
        Arg arg = Arg::optional_positional(id, detail::value_type_of<Inner>());
        return {std::move(arg), [member, id](const Matches& m, Args& out) {
                    out.*member = detail::read_value<Inner>(m, id);
                }};
    }
}

// A valued option. A std::optional member is absent unless given; any other member keeps
// its initial value (the option's default, shown in help) unless given.
template <class Args, class M>
Binding<Args> option(M Args::*member, std::string id) {
    using Inner = typename detail::optional_of<M>::type;
    if constexpr (std::is_void_v<Inner>) {
        Arg arg = Arg::option(id, detail::value_type_of<M>());
        const Args defaults{};
        std::string shown = detail::default_text_of(defaults.*member);
        if (!shown.empty()) arg = std::move(arg).default_value(std::move(shown));
        return {std::move(arg), [member, id](const Matches& m, Args& out) {
                    if (auto v = detail::read_value<M>(m, id)) out.*member = std::move(*v);
                }};
    } else {
        Arg arg = Arg::option(id, detail::value_type_of<Inner>());
        return {std::move(arg), [member, id](const Matches& m, Args& out) {
                    out.*member = detail::read_value<Inner>(m, id);
                }};
    }
}

// A flag: true when given, false otherwise.
template <class Args>
Binding<Args> flag(bool Args::*member, std::string id) {
    return {Arg::flag(id), [member, id](const Matches& m, Args& out) { out.*member = m.flag(id); }};
}

}  // namespace bind

// Fills a record from parsed values, as the table's handler does (exposed for tests).
template <class Args>
Args fill_record(const std::vector<Binding<Args>>& options, const Matches& m) {
    Args record{};
    for (const auto& b : options) b.apply(m, record);
    return record;
}

// One table entry: the subcommand's name and about text, its options bound to the members
// of its argument record, and the handler that receives the filled record.
template <class Args>
using CommandHandler = std::function<Status(const Args&, const GlobalFlags&)>;

template <class Args>
CommandSpec command(std::string name, std::string about, std::vector<Binding<Args>> options,
                    CommandHandler<Args> run) {
    std::vector<Arg> args;
    args.reserve(options.size());
    for (const auto& b : options) args.push_back(b.arg());
    return {std::move(name), std::move(about), std::move(args),
            [options = std::move(options), run = std::move(run)](const Matches& m,
                                                                  const GlobalFlags& g) {
                return run(fill_record(options, m), g);
            }};
}


}  // namespace tarnwick::cli
