#pragma once
// The command line of tarnwickcli: one table entry per subcommand (name, about text, the
// argument record whose description declares the arguments, the handler), and a parser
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
// Adding a subcommand takes an argument record described as files and the desktop channel
// describe theirs (tarnwick/record/describe.hpp), a handler and one table entry, in its own
// file under commands/:
//
//     #include "cli_args.hpp"
//     namespace tarnwick::cli {
//     namespace {
//     struct AiBlurArgs {
//         std::filesystem::path input;
//         std::filesystem::path output;
//         float strength = 20.0f;          // the default: help shows "[default: 20.0]"
//         std::optional<std::string> mask; // absent unless given
//         bool dry_run = false;
//     };
//     void tarnwick_describe(rec::Fields<AiBlurArgs>& f) {
//         using A = AiBlurArgs;
//         f.name("AiBlurArgs");
//         f.required("input", &A::input).positional().help("Input image path");
//         f.required("output", &A::output).positional().help("Output image path");
//         f.defaulted("strength", &A::strength).short_name('s').help("Blur strength (sigma)");
//         f.optional("mask", &A::mask).help("Mask image path");
//         f.defaulted("dry_run", &A::dry_run).flag().help("Show what would be done");
//     }
//     Status run_ai_blur(const AiBlurArgs& a, const GlobalFlags& g) {
//         ...
//         return {};                       // or an Error: report + exit status 1
//     }
//     CommandSpec ai_blur_command() {
//         return command<AiBlurArgs>("ai-blur", "AI blur background (portrait mode effect)", run_ai_blur);
//     }
//     }  // namespace
//     TWK_CLI_COMMAND(order::ai_blur, ai_blur_command);
//     }  // namespace tarnwick::cli
//
// The key is the argument's id. The value type follows from the member's type (path, string,
// uint8_t, uint32_t, uint64_t, float, bool, vector<uint32_t>, vector<string> (comma-separated
// texts); std::optional of one of these for an optional key). A required key is a required
// positional (or, without positional(), an option that must be given); a defaulted key's
// default is the record's own (its member initialiser, or the value given to defaulted()),
// so it is written once, and help shows it from there; an optional key is absent unless
// given. A flag() key is a bool that is false unless given. The long form of an option is its
// id in kebab case, its value name the id in capitals; both can be overridden. Subcommands are
// listed in help in the order of `order::`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/json_tree.hpp"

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
// Arguments declared by the description of a command's record

namespace detail {

// The argument of one key: its value type follows from the member's type, positional, flag,
// names and help from its command-line form, requiredness from its sort. `default_json` is
// the key's default as the record writer writes it ("" for none).
Arg arg_of_key(const std::string& key, rec::Sort sort, const std::type_info* member_type,
               const rec::CommandLineForm& form, const std::string& default_json);

// The values given for `args` (flags always, the others when given or defaulted) as one JSON
// object keyed by id, the form the record reader takes.
nlohmann::json given_values(const std::vector<Arg>& args, const Matches& m);

}  // namespace detail

// The arguments of a described record, one per key in the order of its keys.
template <rec::DescribedRecord Args>
std::vector<Arg> args_of() {
    const auto& fields = rec::fields_of<Args>().fields();
    // The defaults as a reader that finds no key leaves them.
    Args defaults{};
    for (const auto& f : fields)
        if (f.sort != rec::Sort::Required && f.on_missing) f.on_missing(defaults);
    std::vector<Arg> out;
    out.reserve(fields.size());
    for (const auto& f : fields) {
        std::string default_json;
        if (f.sort == rec::Sort::Defaulted && !f.command_line.flag) {
            rec::JsonWriter w;
            f.write(w, defaults);
            auto text = std::move(w).take();
            if (text.ok()) default_json = std::move(*text);
        }
        out.push_back(detail::arg_of_key(f.key, f.sort, f.member_type, f.command_line, default_json));
    }
    return out;
}

// Fills a record from parsed values through its description, as the table's handler does.
// The parser has checked every value against its type, so a failure here is a record whose
// description does not fit its table (std::logic_error).
template <rec::DescribedRecord Args>
Args fill_record(const std::vector<Arg>& args, const Matches& m) {
    auto record = rec::read_json_tree<Args>(detail::given_values(args, m));
    if (!record.ok())
        throw std::logic_error("command-line values do not fit record " + rec::fields_of<Args>().record_name() +
                               ": " + record.error().message());
    return std::move(record).value();
}

// One table entry: the subcommand's name and about text, its arguments from the description
// of its record, and the handler that receives the filled record.
template <class Args>
using CommandHandler = std::function<Status(const Args&, const GlobalFlags&)>;

template <rec::DescribedRecord Args>
CommandSpec command(std::string name, std::string about, CommandHandler<Args> run) {
    std::vector<Arg> args = args_of<Args>();
    return {std::move(name), std::move(about), args,
            [args, run = std::move(run)](const Matches& m, const GlobalFlags& g) {
                return run(fill_record<Args>(args, m), g);
            }};
}

}  // namespace tarnwick::cli
