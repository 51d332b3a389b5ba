/*
 * Turns argv into either a filled Invocation or a ParseExit that carries ready-made text and a
 * status. A subcommand's record description becomes a list of Arg, a CommandSpec holds that list,
 * and parse_command_line binds it to CLI11 options level by level. CLI11 splits the tokens and
 * keeps values as text; counting, conversion, conflicts and error wording are done here by collect
 * and its helpers. The converted values land in Matches, which given_values later turns back into
 * a JSON object for the record reader. Registration shares one process-wide list, filled during
 * static initialisation and read by registered_commands.
 */
#include "cli_args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "tarnwick/base/text.hpp"

namespace tarnwick::cli {

// ---------------------------------------------------------------------------------------
// Argument definitions

namespace {

// Gives the default long form of an option: "no_color" becomes "no-color". The id itself keeps its
// underscores and stays the lookup key in Matches.
std::string kebab(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// Capitalises ASCII letters without consulting the locale; other bytes, underscores included, pass
// through, so "mask_path" becomes "MASK_PATH".
std::string upper(std::string id) {
    for (auto& c : id)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return id;
}

}  // namespace

// A positional keeps an empty long form and a flag an empty value name; label and lookup code
// tests for these. The body reads id_ because the parameter has already been moved from.
Arg::Arg(std::string id, ValueType type, bool positional, bool required)
    : id_(std::move(id)), type_(type), positional_(positional), required_(required) {
    if (!positional_) long_ = kebab(id_);
    if (type_ != ValueType::Flag) value_name_ = upper(id_);
}

Arg Arg::positional(std::string id, ValueType type) { return Arg(std::move(id), type, true, true); }
Arg Arg::optional_positional(std::string id, ValueType type) {
    return Arg(std::move(id), type, true, false);
}
Arg Arg::option(std::string id, ValueType type) { return Arg(std::move(id), type, false, false); }
Arg Arg::flag(std::string id) { return Arg(std::move(id), ValueType::Flag, false, false); }

// ---------------------------------------------------------------------------------------
// Parsed values

const Value* Matches::find(std::string_view id) const {
    // The declared set separates an argument that was not given (null result) from an id the table
    // does not know (a programming error). Both maps compare with std::less<>, so a string_view is
    // looked up without building a string.
    if (declared_.find(id) == declared_.end())
        throw std::logic_error("no argument with id '" + std::string(id) + "'");
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

namespace {
// Absence passes through as nullopt, while a value held under another variant alternative throws.
// The type asked for must therefore be exactly the one convert_value stored: a U8 value cannot be
// read as a uint32_t.
template <class T>
std::optional<T> get_as(const Value* v, std::string_view id) {
    if (!v) return std::nullopt;
    if (auto* p = std::get_if<T>(v)) return *p;
    throw std::logic_error("argument '" + std::string(id) + "' read with the wrong type");
}
}  // namespace

// Flag and Bool arguments are both stored as bool, so this also reads a Bool; an absent one comes
// back as false, where boolean() returns nullopt.
bool Matches::flag(std::string_view id) const { return get_as<bool>(find(id), id).value_or(false); }
std::optional<std::string> Matches::text(std::string_view id) const {
    return get_as<std::string>(find(id), id);
}
std::optional<std::filesystem::path> Matches::path(std::string_view id) const {
    // Paths are stored as plain strings, so this goes through text() and builds the path on the
    // way out.
    auto t = text(id);
    if (!t) return std::nullopt;
    return std::filesystem::path(*t);
}
std::optional<std::uint8_t> Matches::u8(std::string_view id) const {
    return get_as<std::uint8_t>(find(id), id);
}
std::optional<std::uint32_t> Matches::u32(std::string_view id) const {
    return get_as<std::uint32_t>(find(id), id);
}
std::optional<std::uint64_t> Matches::usize(std::string_view id) const {
    return get_as<std::uint64_t>(find(id), id);
}
std::optional<float> Matches::f32(std::string_view id) const { return get_as<float>(find(id), id); }
std::optional<bool> Matches::boolean(std::string_view id) const {
    return get_as<bool>(find(id), id);
}
std::vector<std::uint32_t> Matches::u32_list(std::string_view id) const {
    return get_as<std::vector<std::uint32_t>>(find(id), id).value_or(std::vector<std::uint32_t>{});
}
std::vector<std::string> Matches::text_list(std::string_view id) const {
    return get_as<std::vector<std::string>>(find(id), id).value_or(std::vector<std::string>{});
}
bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

// ---------------------------------------------------------------------------------------
// Arguments declared by a record's description

namespace detail {

namespace {

// An optional member maps to the same value type as a plain one. Whether the value was given is
// expressed by its presence in Matches, not by the type.
template <class X>
bool holds(const std::type_info& t) {
    return t == typeid(X) || t == typeid(std::optional<X>);
}

// Maps a member's C++ type to the way its text is parsed. A type outside this list, or a key
// without a member type, throws logic_error while the command table is being built, before any
// user input is read.
ValueType value_type_of(const std::string& key, const std::type_info* t) {
    if (!t) throw std::logic_error("key '" + key + "' has no member type for the command line");
    if (holds<std::filesystem::path>(*t)) return ValueType::Path;
    if (holds<std::string>(*t)) return ValueType::Text;
    if (holds<bool>(*t)) return ValueType::Bool;
    if (holds<std::uint8_t>(*t)) return ValueType::U8;
    if (holds<std::uint32_t>(*t)) return ValueType::U32;
    if (holds<std::uint64_t>(*t)) return ValueType::Usize;
    if (holds<float>(*t)) return ValueType::F32;
    if (holds<std::vector<std::uint32_t>>(*t)) return ValueType::U32List;
    if (holds<std::vector<std::string>>(*t)) return ValueType::TextList;
    throw std::logic_error("key '" + key + "' has no command-line value type");
}

// A default as a user would type it: texts bare, lists joined with commas, floats in their
// shortest form with a point on whole numbers; empty for "no default to show".
std::string typed_text(const nlohmann::json& v) {
    // The result must be readable again by convert_value, since collect parses a default like
    // typed text. The array [16,32] gives "16,32", and the float 20.0 gives "20.0". Null and
    // objects give an empty text, which arg_of_key treats as no default.
    switch (v.type()) {
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            // JSON numbers are held as double; narrowing back to float first gives the shortest
            // text for the float, so 0.1f shows as 0.1 and not as the longer digits of its double.
            return format_float(static_cast<float>(v.get<double>()), FloatStyle::Json);
        case nlohmann::json::value_t::array: {
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + typed_text(v[i]);
            return out;
        }
        default: return {};
    }
}

}  // namespace

Arg arg_of_key(const std::string& key, rec::Sort sort, const std::type_info* member_type,
               const rec::CommandLineForm& form, const std::string& default_json) {
    // The comparison is with plain bool, so an optional<bool> member is refused too: a flag has no
    // absent state, because given_values writes true or false for it in any case.
    if (form.flag && (!member_type || *member_type != typeid(bool)))
        throw std::logic_error("flag '" + key + "' is not a bool member");
    // A flag form wins over a positional one. A positional key that is not Required, defaulted or
    // optional, becomes an optional positional, shown in square brackets in the usage line.
    Arg arg = form.flag         ? Arg::flag(key)
              : form.positional ? (sort == rec::Sort::Required ? Arg::positional(key, value_type_of(key, member_type))
                                                               : Arg::optional_positional(key, value_type_of(key, member_type)))
                                : Arg::option(key, value_type_of(key, member_type));
    // Positionals got their requiredness from the factory above, and flags cannot be required, so
    // this step is left for valued options. The builder methods take an rvalue and return a new
    // Arg by value, which is why every step here moves arg out and assigns the result back.
    if (!form.positional && !form.flag && sort == rec::Sort::Required) arg = std::move(arg).required();
    if (!default_json.empty()) {
        std::string shown = typed_text(nlohmann::json::parse(default_json));
        // An empty default is not recorded, so the argument stays absent from Matches when not
        // given, and its key is left out of the JSON object handed to the record reader.
        if (!shown.empty()) arg = std::move(arg).default_value(std::move(shown));
    }
    if (form.short_name) arg = std::move(arg).short_name(form.short_name);
    if (!form.long_name.empty()) arg = std::move(arg).long_name(form.long_name);
    if (!form.value_name.empty()) arg = std::move(arg).value_name(form.value_name);
    if (!form.help.empty()) arg = std::move(arg).help(form.help);
    if (!form.required_unless.empty()) arg = std::move(arg).required_unless(form.required_unless);
    if (!form.conflicts_with.empty()) arg = std::move(arg).conflicts_with(form.conflicts_with);
    return arg;
}

// Produces the object that fill_record feeds to the record reader. The args must be the list the
// parser used, because Matches throws for an id that was not declared.
nlohmann::json given_values(const std::vector<Arg>& args, const Matches& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& a : args) {
        const std::string& id = a.id();
        if (a.type() == ValueType::Flag) {
            out[id] = m.flag(id);
            continue;
        }
        // Leaving the key out lets the record's own description decide what a missing key means.
        // The check also guarantees that the optionals dereferenced below hold a value.
        if (!m.contains(id)) continue;
        switch (a.type()) {
            case ValueType::Flag: break;
            case ValueType::Text:
            case ValueType::Path: out[id] = *m.text(id); break;
            case ValueType::U8: out[id] = *m.u8(id); break;
            case ValueType::U32: out[id] = *m.u32(id); break;
            case ValueType::Usize: out[id] = *m.usize(id); break;
            // The widening from float to double is exact, so no digits change on the way into the
            // JSON tree.
            case ValueType::F32: out[id] = static_cast<double>(*m.f32(id)); break;
            case ValueType::Bool: out[id] = *m.boolean(id); break;
            case ValueType::U32List: out[id] = m.u32_list(id); break;
            case ValueType::TextList: out[id] = m.text_list(id); break;
        }
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Registry

namespace {
struct Registered {
    int order;
    CommandSpec (*make)();
};
// The list is a function-local static because registrations run from static initialisers in
// several translation units, whose relative order is unspecified. The first caller constructs it,
// whichever unit that is.
std::vector<Registered>& registry() {
    static std::vector<Registered> r;
    return r;
}
}  // namespace

CommandRegistration::CommandRegistration(int order, CommandSpec (*make)()) {
    // Stores the factory without calling it, so specs are built when registered_commands runs and
    // not in the middle of static initialisation.
    registry().push_back({order, make});
}

std::vector<CommandSpec> registered_commands() {
    // Sorts a copy, leaving the registry as it was. Entries with equal order keep their
    // registration order. Each call builds fresh specs, so an Invocation's command pointer belongs
    // to the one vector that was passed to the parser.
    auto r = registry();
    std::stable_sort(r.begin(), r.end(),
                     [](const Registered& a, const Registered& b) { return a.order < b.order; });
    std::vector<CommandSpec> out;
    out.reserve(r.size());
    for (auto& e : r) out.push_back(e.make());
    return out;
}

// ---------------------------------------------------------------------------------------
// Strict values

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // Accepts one leading '+' and then decimal digits up to max. "+5" and "007" are fine; "+",
    // "++5", "-1" and " 5" are invalid digits. Empty text has a message of its own.
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so value * 10 + d cannot wrap. With max 255, "255" reaches
        // value 25 and d 5: (255 - 5) / 10 is 25, so it fits. For "256", (255 - 6) / 10 is 24, and
        // 25 exceeds it. The subtraction needs max to be at least 9; callers here pass 255 or
        // more.
        if (!overflow && (value > (max - d) / 10)) overflow = true;
        if (!overflow) value = value * 10 + d;
    }
    // Overflow is reported after the whole text has been scanned, so "999x" with max 255 is an
    // invalid digit and not a number that is too large.
    if (overflow) return Error("number too large to fit in target type");
    return value;
}

namespace {
}  // namespace

Result<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    // The leading '[' matters: invalid_value_message puts a reason that starts with it on its own
    // line instead of after a colon.
    return Error("[possible values: true, false]");
}

// Empty pieces are errors, because parse_unsigned rejects empty text: "1,,2", "1," and "" all
// fail. The first bad piece ends the parse, and its reason does not say which piece it was.
Result<std::vector<std::uint32_t>> parse_u32_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string_view::npos ? text.size() - start
                                                                       : comma - start);
        TRY_ASSIGN(auto v, parse_unsigned(part, std::numeric_limits<std::uint32_t>::max()));
        out.push_back(static_cast<std::uint32_t>(v));
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the text's length, which substr accepts and turns
        // into an empty piece, so "1," fails rather than being taken as "1".
        start = comma + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The parser

namespace {

// Where an argument of a level came from. A subcommand's help flag is found by this tag, since its
// position depends on how many arguments come before it.
enum class Origin { Own, Global, Help, Version };

// An argument as it applies at one level. Use short_form here and not arg.short_form(), which
// still holds the letter the argument asked for even when another one has it.
struct Resolved {
    Arg arg;
    char short_form;  // 0 when none (or taken by an argument defined earlier)
    Origin origin;
};

// Holds the arguments in binding order. Once bind_level has run, args must not grow or be
// reordered, because each Bound points at an element of it.
struct Level {
    std::string name;  // empty at the root
    std::string about;
    std::vector<Resolved> args;
};

// The ids here are repeated as literals in the merge loop at the end of parse_command_line, so a
// new global flag must be added there and to GlobalFlags as well.
std::vector<Arg> global_args() {
    return {Arg::flag("verbose").short_name('v').help("Enable verbose logging"),
            Arg::flag("quiet").short_name('q').help("Suppress all output except errors"),
            Arg::flag("no_color").help("Disable colored output")};
}

Level root_level() {
    Level lv;
    lv.about = std::string(kRootAbout);
    for (auto& g : global_args()) lv.args.push_back({g, g.short_form(), Origin::Global});
    // Help and version must directly follow the three global flags: parse_command_line reads them
    // as root.bound[3] and root.bound[4]. Adding a global flag shifts both positions.
    lv.args.push_back({Arg::flag("help").short_name('h').help("Print help"), 'h', Origin::Help});
    lv.args.push_back(
        {Arg::flag("version").short_name('V').help("Print version"), 'V', Origin::Version});
    return lv;
}

// A subcommand's own arguments, then the global flags it does not define itself, then the
// help flag; a short form already taken stays with the argument defined first.
Level command_level(const CommandSpec& cmd) {
    Level lv;
    lv.name = cmd.name;
    lv.about = cmd.about;
    std::string taken;
    // Returns the letter if it is still free and claims it, or 0 if there is none or it is in use.
    // When a subcommand defines -q for itself, the global quiet flag gets 0 and stays reachable as
    // --quiet.
    auto take = [&](char c) -> char {
        if (!c || taken.find(c) != std::string::npos) return 0;
        taken.push_back(c);
        return c;
    };
    for (auto& a : cmd.args) lv.args.push_back({a, take(a.short_form()), Origin::Own});
    for (auto& g : global_args()) {
        // The test is on the id, not on the short form: an own argument with a global's id
        // replaces that global entirely, and the two values are merged after parsing.
        bool defined = std::any_of(cmd.args.begin(), cmd.args.end(),
                                   [&](const Arg& a) { return a.id() == g.id(); });
        if (!defined) lv.args.push_back({g, take(g.short_form()), Origin::Global});
    }
    lv.args.push_back({Arg::flag("help").short_name('h').help("Print help"), take('h'),
                       Origin::Help});
    return lv;
}

// Builds the left column of help, such as "-v, --verbose", "-s, --strength <STRENGTH>" or
// "[OUTPUT]". Required positionals get angle brackets and optional ones square brackets, and
// usage_line uses the same labels.
std::string option_label(const Resolved& r, bool with_value = true) {
    const Arg& a = r.arg;
    if (a.is_positional())
        return a.is_required() ? "<" + a.value_name_text() + ">" : "[" + a.value_name_text() + "]";
    std::string s;
    if (r.short_form) s += std::string("-") + r.short_form;
    if (!a.long_form().empty()) s += (s.empty() ? "--" : ", --") + a.long_form();
    if (with_value && a.type() != ValueType::Flag) s += " <" + a.value_name_text() + ">";
    return s;
}

// How an argument is named in an error: `--quality <QUALITY>`, `<INPUT>`, `--verbose`.
std::string error_name(const Resolved& r) {
    const Arg& a = r.arg;
    if (a.is_positional()) return "<" + a.value_name_text() + ">";
    // The long form is preferred and the short one is the fallback, so an argument is named the
    // same way in an error whichever spelling was typed.
    std::string s = a.long_form().empty() ? std::string("-") + r.short_form : "--" + a.long_form();
    if (a.type() != ValueType::Flag) s += " <" + a.value_name_text() + ">";
    return s;
}

std::string usage_line(const std::string& prog, const Level& lv) {
    std::string s = "Usage: " + prog;
    // An empty name marks the root, which shows a <COMMAND> placeholder. A subcommand lists its
    // positionals in declaration order, the order in which they are consumed.
    if (lv.name.empty()) return s + " [OPTIONS] <COMMAND>";
    s += " " + lv.name + " [OPTIONS]";
    for (auto& r : lv.args)
        if (r.arg.is_positional()) s += " " + option_label(r);
    return s;
}

std::string help_suffix(const Arg& a) {
    std::string s;
    if (a.default_text() && !a.default_text()->empty())
        s += " [default: " + *a.default_text() + "]";
    if (a.type() == ValueType::Bool) s += " [possible values: true, false]";
    return s;
}

// Aligns the help texts two columns after the widest label. If the widest label has 13 characters,
// one with 7 gets 13 - 7 + 2 = 8 spaces. A row without help text gets no padding, which avoids
// trailing blanks.
std::string render_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (auto& [l, _] : rows) width = std::max(width, l.size());
    std::string out;
    for (auto& [l, h] : rows) {
        std::string line = "  " + l;
        if (!h.empty()) line += std::string(width - l.size() + 2, ' ') + h;
        out += line + "\n";
    }
    return out;
}

std::string render_help(const std::string& prog, const Level& lv,
                        const std::vector<CommandSpec>& commands) {
    std::string out = lv.about + "\n\n" + usage_line(prog, lv) + "\n";
    if (lv.name.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (auto& c : commands) rows.emplace_back(c.name, c.about);
        // The help command is added by hand because it is not part of commands; parse_command_line
        // attaches it separately.
        rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
        out += "\nCommands:\n" + render_rows(rows);
    }
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (auto& r : lv.args) {
        std::string label = option_label(r);
        // Four spaces take the place of "-v, ", so long forms line up whether or not a short one
        // precedes them.
        if (!r.arg.is_positional() && !r.short_form) label = "    " + label;
        auto& dest = r.arg.is_positional() ? positionals : options;
        dest.emplace_back(label, r.arg.help_text() + help_suffix(r.arg));
    }
    if (!positionals.empty()) out += "\nArguments:\n" + render_rows(positionals);
    if (!options.empty()) out += "\nOptions:\n" + render_rows(options);
    return out;
}

ParseExit usage_error(const std::string& prog, const Level& lv, const std::string& message) {
    ParseExit e;
    e.status = 2;
    e.err_text = "error: " + message + "\n\n" + usage_line(prog, lv) +
                 "\n\nFor more information, try '--help'.\n";
    return e;
}

// The file name is empty for a path that ends in a separator, so the fixed name covers that case
// as well as a missing or empty argv[0].
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return "tarnwickcli";
    auto name = std::filesystem::path(argv[0]).filename().string();
    return name.empty() ? "tarnwickcli" : name;
}

// The CLI11 option names of a resolved argument ("-Q,--quality", or the id of a positional).
std::string cli11_names(const Resolved& r) {
    // CLI11 treats a name without dashes as a positional, so the bare id is enough. It is also the
    // name CLI11 puts in its messages, which find_named relies on.
    if (r.arg.is_positional()) return r.arg.id();
    std::string s;
    if (r.short_form) s += std::string("-") + r.short_form;
    if (!r.arg.long_form().empty()) s += (s.empty() ? "--" : ",--") + r.arg.long_form();
    return s;
}

// Links an argument to its CLI11 option. Neither pointer owns: res points into the level's args,
// and opt belongs to the CLI11 app.
struct Bound {
    const Resolved* res;
    CLI::Option* opt;
};

// Must not be copied once bound, since the copy's bound entries would still point into the args of
// the source.
struct BuiltLevel {
    Level level;
    CLI::App* app = nullptr;
    std::vector<Bound> bound;
};

void bind_level(BuiltLevel& b) {
    for (auto& r : b.level.args) {
        CLI::Option* o;
        if (r.arg.type() == ValueType::Flag) {
            // With the override disabled, "--verbose=yes" makes CLI11 throw, and the catch block
            // in parse_command_line turns that into an "unexpected value" message.
            o = b.app->add_flag(cli11_names(r))->disable_flag_override();
        } else {
            // Each occurrence takes one value, and TakeAll keeps the repeats instead of letting
            // CLI11 reject them, so collect can count them, join lists and word the error itself.
            // No target variable is bound, so values stay text until convert_value.
            o = b.app->add_option(cli11_names(r))->expected(1)->multi_option_policy(
                CLI::MultiOptionPolicy::TakeAll);
        }
        b.bound.push_back({&r, o});
    }
}

// Finds the argument that a CLI11 message names ("--quality: ...", "preserve-exif was ...").
const Resolved* find_named(const BuiltLevel& b, std::string_view name) {
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    // Expects the level whose arguments CLI11 was matching. A name from elsewhere gives null, and
    // the caller then shows CLI11's own message. The emptiness test keeps positionals from
    // matching through their empty long form.
    for (auto& r : b.level.args) {
        if (!r.arg.long_form().empty() && r.arg.long_form() == name) return &r;
        if (r.arg.is_positional() && r.arg.id() == name) return &r;
        if (r.short_form && name.size() == 1 && name[0] == r.short_form) return &r;
    }
    return nullptr;
}

// Converts one occurrence's text. The casts choose the variant alternative that the Matches
// getters ask for, and the limit passed to parse_unsigned makes each one lossless. Errors carry
// the reason alone; the caller adds the argument and the text.
Result<Value> convert_value(const Arg& a, const std::string& text) {
    switch (a.type()) {
        case ValueType::Flag: return Value(true);
        case ValueType::Text:
        case ValueType::Path: return Value(text);
        case ValueType::U8: {
            TRY_ASSIGN(auto v, parse_unsigned(text, 255));
            return Value(static_cast<std::uint8_t>(v));
        }
        case ValueType::U32: {
            TRY_ASSIGN(auto v, parse_unsigned(text, std::numeric_limits<std::uint32_t>::max()));
            return Value(static_cast<std::uint32_t>(v));
        }
        case ValueType::Usize: {
            TRY_ASSIGN(auto v, parse_unsigned(text, std::numeric_limits<std::uint64_t>::max()));
            return Value(static_cast<std::uint64_t>(v));
        }
        case ValueType::F32: {
            TRY_ASSIGN(auto v, parse_f32(text));
            return Value(v);
        }
        case ValueType::Bool: {
            TRY_ASSIGN(auto v, parse_bool(text));
            return Value(v);
        }
        case ValueType::U32List: {
            TRY_ASSIGN(auto v, parse_u32_list(text));
            return Value(std::move(v));
        }
        // Unlike a U32List, empty pieces are kept: "a,,b" gives three texts with an empty one in
        // the middle, and an empty value gives one empty text.
        case ValueType::TextList: {
            std::vector<std::string> pieces;
            size_t start = 0;
            for (;;) {
                size_t comma = text.find(',', start);
                pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            return Value(std::move(pieces));
        }
    }
    return Error("unknown value type");
}

std::string invalid_value_message(const Resolved& r, const std::string& text,
                                  const std::string& reason) {
    std::string msg = "invalid value '" + text + "' for '" + error_name(r) + "'";
    // A list of possible values goes on an indented line of its own, while other reasons follow a
    // colon, as in "invalid value '300' for '--quality <QUALITY>': number too large to fit in
    // target type".
    if (!reason.empty() && reason.front() == '[') return msg + "\n  " + reason;
    return msg + ": " + reason;
}

// Checks occurrences and converts the values of one level into `out`.
std::optional<std::string> collect(const BuiltLevel& b, Matches& out, bool with_required) {
    // Missing arguments are gathered and reported together at the end, whereas a repeated
    // argument, a bad value or a conflict returns at once. So a bad value is reported ahead of a
    // missing argument.
    std::vector<std::string> missing;
    for (auto& [res, opt] : b.bound) {
        const Arg& a = res->arg;
        // Declaring comes before any early exit for this argument, so a later lookup of one that
        // was not given returns nothing instead of throwing.
        out.declare(a.id());
        if (opt->count() > 1 && !a.is_repeatable())
            return "the argument '" + error_name(*res) + "' cannot be used multiple times";
        if (a.type() == ValueType::Flag) {
            out.set(a.id(), Value(opt->count() > 0));
            continue;
        }
        std::vector<std::string> texts = opt->results();
        // A default takes the same path as typed text, so it is converted and checked alike, and
        // an argument that has one cannot be missing.
        if (texts.empty() && a.default_text()) texts.push_back(*a.default_text());
        if (texts.empty()) {
            if (a.is_required()) missing.push_back(error_name(*res));
            continue;
        }
        // Occurrences are joined in the order typed: "a,b" followed by "c" gives a, b, c. Each is
        // converted separately, so an error quotes the occurrence at fault and not the joined
        // list.
        if (a.type() == ValueType::TextList) {
            std::vector<std::string> all;
            for (auto& t : texts) {
                auto v = convert_value(a, t);
                if (!v) return invalid_value_message(*res, t, v.error().message());
                auto& part = std::get<std::vector<std::string>>(*v);
                all.insert(all.end(), part.begin(), part.end());
            }
            out.set(a.id(), Value(std::move(all)));
            continue;
        }
        if (a.type() == ValueType::U32List) {
            std::vector<std::uint32_t> all;
            for (auto& t : texts) {
                auto v = convert_value(a, t);
                if (!v) return invalid_value_message(*res, t, v.error().message());
                auto& part = std::get<std::vector<std::uint32_t>>(*v);
                all.insert(all.end(), part.begin(), part.end());
            }
            out.set(a.id(), Value(std::move(all)));
            continue;
        }
        auto v = convert_value(a, texts.back());
        if (!v) return invalid_value_message(*res, texts.back(), v.error().message());
        out.set(a.id(), std::move(*v));
    }
    // Looks at what was typed, not at Matches: a value that comes from a default neither triggers
    // a conflict nor satisfies a required_unless.
    auto given = [&](const std::string& id) {
        for (auto& [r, o] : b.bound)
            if (r->arg.id() == id) return o->count() > 0;
        return false;
    };
    auto name_of = [&](const std::string& id) -> std::string {
        for (auto& [r, o] : b.bound)
            if (r->arg.id() == id) return error_name(*r);
        return id;
    };
    // This needs a second pass, because an argument may name another one declared after it. A
    // conflict declared on one side is enough, whichever of the two was typed first.
    for (auto& [res, opt] : b.bound) {
        const Arg& a = res->arg;
        if (!a.conflicts_with_id().empty() && opt->count() > 0 && given(a.conflicts_with_id()))
            return "the argument '" + error_name(*res) + "' cannot be used with '" +
                   name_of(a.conflicts_with_id()) + "'";
        if (with_required && !a.required_unless_id().empty() && opt->count() == 0 &&
            !given(a.required_unless_id()))
            missing.push_back(error_name(*res));
    }
    if (with_required && !missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (auto& m : missing) msg += "\n  " + m;
        return msg;
    }
    return std::nullopt;
}

// The first token left over at a level, "--" aside.
std::optional<std::string> first_extra(CLI::App* app) {
    // Unknown tokens end up in remaining() because extras are allowed at every level, which lets
    // the parser report them in its own words.
    for (auto& s : app->remaining())
        if (s != "--") return s;
    return std::nullopt;
}

// "-o=json" gives the option "-o" the value "json", as "--output=json" does: a short valued
// option written with "=" is split into the option and its value before CLI11 sees it (which
// would keep the "="). Flags, long options and everything after "--" are left alone.
std::vector<std::string> split_short_equals(const std::vector<std::string>& argv, const BuiltLevel& root,
                                            const std::vector<BuiltLevel>& subs) {
    std::vector<std::string> out;
    out.reserve(argv.size() + 2);
    // Tracks which level's short options apply, as the same letter can be a flag at the root and a
    // valued option in a subcommand. It changes once, at the first token that names a subcommand.
    const BuiltLevel* level = &root;
    bool rest_positional = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& token = argv[i];
        if (i == 0 || rest_positional) {
            out.push_back(token);
            continue;
        }
        if (token == "--") rest_positional = true;
        if (level == &root && !token.empty() && token[0] != '-') {
            for (auto& s : subs)
                if (s.level.name == token) level = &s;
        }
        if (token.size() >= 3 && token[0] == '-' && token[1] != '-' && token[2] == '=') {
            const auto valued = std::any_of(level->level.args.begin(), level->level.args.end(),
                                            [&](const Resolved& r) {
                                                return r.short_form == token[1] && !r.arg.is_positional() &&
                                                       r.arg.type() != ValueType::Flag;
                                            });
            if (valued) {
                // "-s=2.5" becomes "-s" and "2.5". "-s=" gives "-s" and an empty text, so the
                // option still receives a value, which its type may then reject.
                out.push_back(token.substr(0, 2));
                out.push_back(token.substr(3));
                continue;
            }
        }
        out.push_back(token);
    }
    return out;
}

}  // namespace

std::variant<Invocation, ParseExit> parse_command_line(const std::vector<CommandSpec>& commands,
                                                       const std::vector<std::string>& argv) {
    const std::string prog = program_name(argv);

    BuiltLevel root;
    root.level = root_level();
    // With no arguments at all, the root help goes to standard error with status 2, whereas an
    // asked-for help goes to standard output with status 0.
    if (argv.size() <= 1) {
        ParseExit e;
        e.status = 2;
        e.err_text = render_help(prog, root.level, commands);
        return e;
    }

    CLI::App app{std::string(kRootAbout), std::string(kRootName)};
    // Removes CLI11's built-in help option, so the flags bound from root_level take its place and
    // parse() returns normally when one of them is given.
    app.set_help_flag();
    app.allow_extras();
    // Zero is allowed so that "--help" and "--version" work alone, and so that a missing
    // subcommand gets the message further down instead of a CLI11 exception.
    app.require_subcommand(0, 1);
    root.app = &app;
    bind_level(root);

    // Sized once and not resized: err_level and the Bound entries point into it. Element i belongs
    // to commands[i], which the end of this function uses to find the spec.
    std::vector<BuiltLevel> subs(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        subs[i].level = command_level(commands[i]);
        subs[i].app = app.add_subcommand(commands[i].name, commands[i].about);
        subs[i].app->set_help_flag();
        subs[i].app->allow_extras();
        bind_level(subs[i]);
    }
    CLI::App* help_cmd = app.add_subcommand("help", "");
    help_cmd->set_help_flag();
    // The command name typed after "help" has no option to land in, so it is collected as an extra
    // and read back through remaining().
    help_cmd->allow_extras();

    // The level whose usage line an error shows: the first token that is not a root flag.
    const BuiltLevel* err_level = &root;
    // Worked out from argv before parsing, because the catch block needs it at a point where no
    // chosen subcommand has been read.
    for (size_t i = 1; i < argv.size(); ++i) {
        if (!argv[i].empty() && argv[i][0] == '-') continue;
        for (auto& s : subs)
            if (s.level.name == argv[i]) err_level = &s;
        break;
    }

    // cargv holds pointers into these strings, so tokens must outlive the parse and stay
    // unmodified.
    const std::vector<std::string> tokens = split_short_equals(argv, root, subs);
    std::vector<const char*> cargv;
    for (auto& a : tokens) cargv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(cargv.size()), cargv.data());
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::string message = what;
        // "NAME: 1 required TYPE missing" / "NAME was given a disallowed flag override"
        auto colon = what.find(": ");
        auto override_pos = what.find(" was given a disallowed flag override");
        if (override_pos != std::string::npos) {
            std::string name = what.substr(0, override_pos);
            if (auto* r = find_named(*err_level, name)) {
                std::string value;
                // CLI11's message lacks the value, so it is taken from argv: for "--verbose=yes"
                // the prefix is "--verbose=" and the value "yes".
                std::string prefix = "--" + r->arg.long_form() + "=";
                for (auto& a : argv)
                    if (a.rfind(prefix, 0) == 0) value = a.substr(prefix.size());
                message = "unexpected value '" + value + "' for '" + error_name(*r) +
                          "' found; no more were expected";
            }
        } else if (colon != std::string::npos && what.find("missing") != std::string::npos) {
            // The text before the colon is the option's name as CLI11 writes it. If no argument of
            // the level matches, message keeps CLI11's wording.
            if (auto* r = find_named(*err_level, what.substr(0, colon)))
                message = "a value is required for '" + error_name(*r) + "' but none was supplied";
        }
        return usage_error(prog, err_level->level, message);
    }

    Invocation inv;
    Matches root_values;

    // Root: help and version first, then anything left over.
    if (root.bound[3].opt->count() > 0) {
        ParseExit e;
        e.out_text = render_help(prog, root.level, commands);
        return e;
    }
    // Index 4 is the version flag by root_level's order. Help is tested first, so it wins when
    // both are given, and either one wins over leftover tokens and a missing subcommand.
    if (root.bound[4].opt->count() > 0) {
        ParseExit e;
        e.out_text = std::string(kRootName) + " " + std::string(kVersionText) + "\n";
        return e;
    }
    auto chosen = app.get_subcommands();
    if (auto extra = first_extra(&app)) {
        // A plain word with no subcommand chosen is taken for a mistyped command; anything
        // starting with '-', or left at the root beside a chosen subcommand, is an unexpected
        // argument.
        if (chosen.empty() && (*extra)[0] != '-')
            return usage_error(prog, root.level, "unrecognized subcommand '" + *extra + "'");
        return usage_error(prog, root.level, "unexpected argument '" + *extra + "' found");
    }
    // The root has nothing but flags, so what can fail here is a repeated one, such as "-v -v".
    // Success also declares the global ids in root_values, which the merge below reads.
    if (auto err = collect(root, root_values, false)) return usage_error(prog, root.level, *err);
    if (chosen.empty())
        return usage_error(prog, root.level,
                           "'" + prog + "' requires a subcommand but one was not provided");

    if (chosen.front() == help_cmd) {
        auto rest = help_cmd->remaining();
        ParseExit e;
        if (rest.empty()) {
            e.out_text = render_help(prog, root.level, commands);
            return e;
        }
        for (auto& s : subs)
            if (s.level.name == rest.front()) {
                e.out_text = render_help(prog, s.level, commands);
                return e;
            }
        // The help command is not in subs, so asking for help on help itself is answered
        // separately with a fixed text.
        if (rest.front() == "help" || rest.front() == "--help" || rest.front() == "-h") {
            e.out_text = "Print this message or the help of the given subcommand(s)\n\nUsage: " +
                         prog + " help [COMMAND]\n\nArguments:\n  [COMMAND]  Print help for the "
                         "subcommand(s)\n";
            return e;
        }
        return usage_error(prog, root.level, "unrecognized subcommand '" + rest.front() + "'");
    }

    // The loop needs no bound: the help command has been dealt with above, so the chosen app is
    // one of those created from commands.
    size_t index = 0;
    while (subs[index].app != chosen.front()) ++index;
    const BuiltLevel& sub = subs[index];

    // Help is handled before leftovers and required arguments, so a subcommand followed by --help
    // works without its input paths.
    for (auto& [res, opt] : sub.bound)
        if (res->origin == Origin::Help && opt->count() > 0) {
            ParseExit e;
            e.out_text = render_help(prog, sub.level, commands);
            return e;
        }
    if (auto extra = first_extra(sub.app))
        return usage_error(prog, sub.level, "unexpected argument '" + *extra + "' found");
    if (auto err = collect(sub, inv.matches, true)) return usage_error(prog, sub.level, *err);

    // Merge the global flags between the two levels.
    for (const char* id : {"verbose", "quiet", "no_color"}) {
        // A flag counts as given if it stands on either side of the subcommand name. With "-v"
        // before the name, root_values has true and the subcommand's Matches false; both the
        // handler's Matches and the globals end up true.
        bool value = root_values.flag(id);
        bool defined = false;
        // The type is checked because a subcommand may reuse a global's id for a valued argument.
        // Reading that as a flag could throw, so its value is left alone and the global keeps the
        // root's setting.
        for (auto& r : sub.level.args)
            if (r.arg.id() == id && r.arg.type() == ValueType::Flag) defined = true;
        if (defined) {
            value = value || inv.matches.flag(id);
            inv.matches.set(id, Value(value));
        }
        if (std::string_view(id) == "verbose") inv.globals.verbose = value;
        if (std::string_view(id) == "quiet") inv.globals.quiet = value;
        if (std::string_view(id) == "no_color") inv.globals.no_color = value;
    }
    // Points into the caller's vector, which must stay alive and unchanged for as long as the
    // Invocation is used.
    inv.command = &commands[index];
    return inv;
}

}  // namespace tarnwick::cli
