#pragma once
// The command line of tarnwickcli: one table per subcommand, a handler per subcommand, and
// a parser (CLI11 does the tokenizing) that gives every subcommand the same behaviour:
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
// Adding a subcommand takes a table and a handler, in its own file under commands/:
//
//     #include "cli_args.hpp"
//     namespace tarnwick::cli {
//     namespace {
//     Status run_ai_blur(const Matches& m, const GlobalFlags& g) {
//         auto input = m.path("input").value();     // required positional
//         float strength = *m.f32("strength");      // has a default, so always set
//         ...
//         return {};                                // or an Error: report + exit status 1
//     }
//     CommandSpec ai_blur_command() {
//         return {"ai-blur", "AI blur background (portrait mode effect)",
//                 {Arg::positional("input", ValueType::Path).help("Input image path"),
//                  Arg::positional("output", ValueType::Path).help("Output image path"),
//                  Arg::option("strength", ValueType::F32).short_name('s').default_value("20.0")
//                      .help("Blur strength (sigma)")},
//                 run_ai_blur};
//     }
//     }  // namespace
//     TWK_CLI_COMMAND(order::ai_blur, ai_blur_command);
//     }  // namespace tarnwick::cli
//
// The long form of an option is its id in kebab case, its value name the id in capitals;
// both can be overridden. Subcommands are listed in help in the order of `order::`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/base/error.hpp"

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
inline constexpr std::string_view kVersionText =
    "Tarnwick 2026.1.33 (CLI 0.1.0, UTC 2026-09-17T07:35:16Z)";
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
Result<float> parse_f32(std::string_view text);
Result<bool> parse_bool(std::string_view text);
Result<std::vector<std::uint32_t>> parse_u32_list(std::string_view text);

}  // namespace tarnwick::cli
