/*
 * Checks the command-line parser from raw argument lists to exit statuses, texts and typed values.
 * `run` feeds a list to the shared subcommand tables and flattens the outcome into a Run, so a
 * test reads either an exit status with its output or an invocation with its matches. The
 * bound-record test goes one step further: it builds a command from a record's description,
 * parses, and then calls the command so that its handler receives the filled record. The last
 * tests call the value parsers directly, without a command line.
 */
#include "cli_args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::cli {
namespace {

// Fills the handler slot of the tables; the tests that use them look at the parse result and do
// not call it.
Status ok_handler(const Matches&, const GlobalFlags&) { return {}; }

// Tables shaped like the real ones: positionals, typed options with defaults, a list, a
// subcommand with its own -v/--verbose and with -q and -h taken by its own options.
std::vector<CommandSpec> tables() {
    std::vector<CommandSpec> cmds;
    // Ids are written with underscores and appear with dashes on the command line: preserve_exif
    // is given as --preserve-exif, while lookups in the matches use the id. Quality takes -Q here,
    // which leaves -q to the global --quiet.
    cmds.push_back({"convert", "Convert a single image",
                    {Arg::positional("input", ValueType::Path).help("Input image path"),
                     Arg::positional("output", ValueType::Path).help("Output image path"),
                     Arg::option("format", ValueType::Text).short_name('f').help("Target format"),
                     Arg::option("quality", ValueType::U8).short_name('Q').default_value("80")
                         .help("Quality setting (1-100)"),
                     Arg::option("max_width", ValueType::U32).short_name('w').help("Maximum width"),
                     Arg::flag("preserve_exif").help("Preserve EXIF metadata"),
                     Arg::option("icon_sizes", ValueType::U32List).help("Icon sizes")},
                    ok_handler});
    // Here -h and -q belong to height and quality, so --help and --quiet are reached by their long
    // forms alone. The tests of help text and global flags rely on this clash.
    cmds.push_back({"thumbnail", "Generate thumbnail from image",
                    {Arg::positional("input", ValueType::Path),
                     Arg::positional("output", ValueType::Path),
                     Arg::option("height", ValueType::U32).short_name('h'),
                     Arg::option("quality", ValueType::U8).short_name('q'),
                     Arg::option("detect_objects", ValueType::Bool).value_name("DETECT_OBJECTS"),
                     Arg::option("confidence", ValueType::F32).value_name("THRESHOLD"),
                     Arg::option("focus_on", ValueType::Text).value_name("CLASS"),
                     Arg::flag("verbose").short_name('v').help("Enable verbose logging")},
                    ok_handler});
    cmds.push_back({"formats", "List supported image formats and their capabilities",
                    {Arg::flag("detailed").short_name('d'),
                     Arg::option("output", ValueType::Text).short_name('o').default_value("table")},
                    ok_handler});
    return cmds;
}

// The parser's two possible outcomes in one flat record. Besides -1 the tests expect 0 for help or
// version and 2 for a usage error; in those cases `inv` stays default-constructed.
struct Run {
    int status = -1;  // -1: parsed into an invocation
    std::string out, err;
    Invocation inv;
};

Run run(std::vector<std::string> args) {
    // Static, so the table lives on after this function returns and a test can still follow
    // `command` in the invocation it got.
    static const auto cmds = tables();
    // The parser expects the program path first, as in argv. The expected usage lines say just
    // `tarnwickcli`, so the folder must not show up in them.
    args.insert(args.begin(), "/usr/bin/tarnwickcli");
    auto r = parse_command_line(cmds, args);
    Run out;
    if (auto* e = std::get_if<ParseExit>(&r)) {
        out.status = e->status;
        out.out = e->out_text;
        out.err = e->err_text;
    } else {
        out.inv = std::get<Invocation>(std::move(r));
    }
    return out;
}

// Pins the exit status, the stream used and a fragment of the message. Several rows separate
// look-alikes: -h is a help request at the top level but wants a height after thumbnail, --version
// is known at the top level but unexpected after convert, and --verbose alone is a missing
// subcommand.
TEST(CliArgs, ExitStatusTable) {
    struct Case {
        std::vector<std::string> args;
        int status;          // -1: runs a subcommand
        bool help_on_stdout; // status 0 cases
        std::string err_part;
    };
    // The numeric rows sit just past the limits: 256 for a u8, and 4294967296, which is 2^32, for
    // a u32. `-Q -5` takes -5 as the value and then rejects it, rather than looking for an option
    // of that name. In `16,,32` the empty middle item spoils the whole list, and the message
    // quotes the full text. A bare `convert` lists both missing positionals together.
    const std::vector<Case> cases = {
        {{}, 2, false, "Usage: tarnwickcli [OPTIONS] <COMMAND>"},
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"help"}, 0, true, ""},
        {{"help", "convert"}, 0, true, ""},
        {{"help", "nope"}, 2, false, "unrecognized subcommand 'nope'"},
        {{"help", "help"}, 0, true, ""},
        {{"help", "--help"}, 0, true, ""},
        {{"--version"}, 0, false, ""},
        {{"-V"}, 0, false, ""},
        {{"convert", "--version"}, 2, false, "unexpected argument '--version' found"},
        {{"--verbose"}, 2, false, "requires a subcommand"},
        {{"Convert", "a", "b"}, 2, false, "unrecognized subcommand 'Convert'"},
        {{"convert", "a"}, 2, false, "the following required arguments were not provided:\n  <OUTPUT>"},
        {{"convert"}, 2, false, "  <INPUT>\n  <OUTPUT>"},
        {{"convert", "a", "b", "c"}, 2, false, "unexpected argument 'c' found"},
        {{"convert", "a", "b", "--bogus"}, 2, false, "unexpected argument '--bogus' found"},
        {{"convert", "a", "b", "-Q"}, 2, false, "a value is required for '--quality <QUALITY>'"},
        {{"convert", "a", "b", "-Q", "256"}, 2, false, "number too large to fit in target type"},
        {{"convert", "a", "b", "-Q", "0x10"}, 2, false, "invalid value '0x10' for '--quality <QUALITY>': invalid digit"},
        {{"convert", "a", "b", "-Q", " 5"}, 2, false, "invalid digit"},
        {{"convert", "a", "b", "-Q", "-5"}, 2, false, "invalid value '-5'"},
        {{"convert", "a", "b", "-Q", ""}, 2, false, "cannot parse integer from empty string"},
        {{"convert", "a", "b", "-Q", "5", "-Q", "6"}, 2, false, "the argument '--quality <QUALITY>' cannot be used multiple times"},
        {{"convert", "a", "b", "--preserve-exif=yes"}, 2, false, "unexpected value 'yes' for '--preserve-exif'"},
        {{"convert", "a", "b", "-w", "4294967296"}, 2, false, "number too large"},
        {{"convert", "a", "b", "--icon-sizes", "16,,32"}, 2, false, "invalid value '16,,32'"},
        {{"convert", "--help"}, 0, true, ""},
        {{"convert", "a", "b", "--help"}, 0, true, ""},
        {{"convert", "a", "b"}, -1, false, ""},
        {{"thumbnail", "a", "b", "--help"}, 0, true, ""},
        {{"thumbnail", "a", "b", "-h"}, 2, false, "a value is required for '--height <HEIGHT>'"},
        {{"thumbnail", "a", "b", "--detect-objects", "True"}, 2, false, "[possible values: true, false]"},
        {{"thumbnail", "a", "b", "--detect-objects", "yes"}, 2, false, "invalid value 'yes'"},
        {{"thumbnail", "a", "b", "--confidence", "abc"}, 2, false, "invalid float literal"},
        {{"thumbnail", "a", "b", "--confidence", "0x1p-3"}, 2, false, "invalid float literal"},
        {{"thumbnail", "a", "b", "-v", "-v"}, 2, false, "cannot be used multiple times"},
        {{"formats", "extra"}, 2, false, "unexpected argument 'extra' found"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report; without it a failing check in the loop would not say
        // which command line it was.
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // Success writes to standard output alone, a usage error to standard error alone. The
        // version rows have help_on_stdout false because their line contains no usage text.
        if (c.status == 0) {
            EXPECT_TRUE(r.err.empty());
            EXPECT_FALSE(r.out.empty());
            if (c.help_on_stdout) { EXPECT_NE(r.out.find("Usage: tarnwickcli"), std::string::npos); }
        }
        if (c.status == 2) {
            EXPECT_TRUE(r.out.empty());
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
    }
}

// Compares the whole line, final newline included. TARNWICK_VERSION is a string literal joined to
// its neighbours at compile time, so that part follows the build while the rest must match to the
// letter.
TEST(CliArgs, VersionLine) {
    EXPECT_EQ(run({"--version"}).out,
              "tarnwick Tarnwick " TARNWICK_VERSION " (CLI 0.1.0, UTC 2026-09-17T07:35:16Z)\n");
}

// The status table matches fragments; this fixes the complete layout: the error, the subcommand's
// own usage and the hint, with a blank line between them.
TEST(CliArgs, UsageErrorLayout) {
    auto r = run({"convert", "a", "b", "--bogus"});
    EXPECT_EQ(r.err,
              "error: unexpected argument '--bogus' found\n\n"
              "Usage: tarnwickcli convert [OPTIONS] <INPUT> <OUTPUT>\n\n"
              "For more information, try '--help'.\n");
}

TEST(CliArgs, NoArgumentsShowsRootHelpOnStderr) {
    auto r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // One help text serves both cases: asking for it gives status 0 on standard output, giving no
    // arguments gives 2 on standard error.
    EXPECT_EQ(r.err, run({"--help"}).out);
    EXPECT_NE(r.err.find("  convert    Convert a single image\n"), std::string::npos) << r.err;
}

TEST(CliArgs, HelpListsArgumentsDefaultsAndGlobals) {
    auto convert = run({"help", "convert"}).out;
    // Both routes to a subcommand's help must give identical text, so the checks that follow need
    // to look at one of them only.
    EXPECT_EQ(convert, run({"convert", "--help"}).out);
    EXPECT_NE(convert.find("  <INPUT>"), std::string::npos);
    EXPECT_NE(convert.find("-Q, --quality <QUALITY>"), std::string::npos);
    EXPECT_NE(convert.find("Quality setting (1-100) [default: 80]"), std::string::npos);
    EXPECT_NE(convert.find("-q, --quiet"), std::string::npos);
    EXPECT_NE(convert.find("-h, --help"), std::string::npos);

    auto thumb = run({"thumbnail", "--help"}).out;
    EXPECT_NE(thumb.find("-h, --height <HEIGHT>"), std::string::npos);
    EXPECT_NE(thumb.find("-q, --quality <QUALITY>"), std::string::npos);
    // Six spaces cover the indent and the place where `-q, ` would stand, so a match also proves
    // that no short form is printed.
    EXPECT_NE(thumb.find("      --quiet"), std::string::npos);   // global, short form taken
    EXPECT_NE(thumb.find("      --help"), std::string::npos);    // -h is the height here
    EXPECT_NE(thumb.find("[possible values: true, false]"), std::string::npos);
    // The version flag belongs to the top level and is not offered by subcommands.
    EXPECT_EQ(thumb.find("-V, --version"), std::string::npos);
}

TEST(CliArgs, ValuesDefaultsAndAbsence) {
    // Values at the edges of what is accepted: `+07` is decimal 7 with a sign and a leading zero,
    // and 4294967295 is the largest u32. Repeating a list option adds to it, so 16,32 and then 48
    // give three items, whereas repeating a single-valued option is an error.
    auto r = run({"convert", "in.png", "out dir/ü.webp", "-Q", "+07", "--icon-sizes", "16,32",
                  "--icon-sizes=48", "-w", "4294967295"});
    ASSERT_EQ(r.status, -1) << r.err;
    const auto& m = r.inv.matches;
    EXPECT_EQ(r.inv.command->name, "convert");
    EXPECT_EQ(*m.text("input"), "in.png");
    EXPECT_EQ(m.path("output")->filename().string(), "ü.webp");
    EXPECT_EQ(*m.u8("quality"), 7);
    EXPECT_EQ(*m.u32("max_width"), 4294967295u);
    // An option with neither a value nor a default is absent, which differs from empty; a flag not
    // given is simply false.
    EXPECT_FALSE(m.text("format").has_value());
    EXPECT_FALSE(m.flag("preserve_exif"));
    EXPECT_EQ(m.u32_list("icon_sizes"), (std::vector<std::uint32_t>{16, 32, 48}));

    // The table gives the default as the text "80", yet it is read back as a u8. A list without a
    // default comes back empty rather than absent.
    auto d = run({"convert", "a", "b"});
    EXPECT_EQ(*d.inv.matches.u8("quality"), 80);
    EXPECT_TRUE(d.inv.matches.u32_list("icon_sizes").empty());

    // Mistakes of the program, not of its user: an id the table lacks, and a getter of another
    // type than the option's. Asking a U8 option for a u32 throws instead of widening, although 80
    // would fit.
    EXPECT_THROW((void)d.inv.matches.flag("no_such_id"), std::logic_error);
    EXPECT_THROW((void)d.inv.matches.u32("quality"), std::logic_error);

    // Options may stand before and between the positionals. -q 90 is the quality here, so the
    // global quiet flag stays off, and person,car is not split because focus_on is a text and not
    // a list.
    auto t = run({"thumbnail", "-h", "300", "a", "-q", "90", "b", "--focus-on", "person,car",
                  "--detect-objects", "false", "--confidence", "1e-1"});
    ASSERT_EQ(t.status, -1) << t.err;
    EXPECT_EQ(*t.inv.matches.u32("height"), 300u);
    EXPECT_EQ(*t.inv.matches.u8("quality"), 90);
    EXPECT_FALSE(t.inv.globals.quiet);
    EXPECT_EQ(*t.inv.matches.text("focus_on"), "person,car");
    // A given false must stay distinct from an option not given, so the optional holds a value
    // even though that value is false.
    EXPECT_EQ(t.inv.matches.boolean("detect_objects"), std::optional<bool>(false));
    EXPECT_FALSE(t.inv.matches.boolean("detect_objects") == std::nullopt);
    EXPECT_FLOAT_EQ(*t.inv.matches.f32("confidence"), 0.1f);
}

TEST(CliArgs, GlobalFlagsOnBothSides) {
    // Both orders must give the same flags, so the two results go through one set of checks.
    auto before = run({"--quiet", "--no-color", "formats"});
    auto after = run({"formats", "--quiet", "--no-color"});
    for (auto* r : {&before, &after}) {
        ASSERT_EQ(r->status, -1) << r->err;
        EXPECT_TRUE(r->inv.globals.quiet);
        EXPECT_TRUE(r->inv.globals.no_color);
        EXPECT_FALSE(r->inv.globals.verbose);
    }
    // Given once on each side is not a repetition.
    EXPECT_EQ(run({"-v", "formats", "-v"}).status, -1);
    EXPECT_EQ(run({"-q", "formats", "-d", "-o", "json"}).inv.matches.text("output"), "json");

    // thumbnail: -q is its quality, --quiet the global flag; its own -v merges with the global.
    auto t = run({"thumbnail", "a", "b", "--quiet"});
    EXPECT_TRUE(t.inv.globals.quiet);
    // A -v on either side of the subcommand must reach both the global flag and thumbnail's own;
    // otherwise code that reads one of them would depend on where the user typed it.
    auto v_before = run({"-v", "thumbnail", "a", "b"});
    EXPECT_TRUE(v_before.inv.globals.verbose);
    EXPECT_TRUE(v_before.inv.matches.flag("verbose"));
    auto v_after = run({"thumbnail", "a", "b", "-v"});
    EXPECT_TRUE(v_after.inv.globals.verbose);
    EXPECT_TRUE(v_after.inv.matches.flag("verbose"));
    EXPECT_FALSE(run({"thumbnail", "a", "b"}).inv.matches.flag("verbose"));
}

// "-x=value" gives "value", as "--long=value" does, at whichever level the option lives.
TEST(CliArgs, ShortOptionWithEquals) {
    auto formats = run({"formats", "-o=json"});
    ASSERT_EQ(formats.status, -1) << formats.err;
    EXPECT_EQ(formats.inv.matches.text("output"), "json");

    // The value sits in the same token as its option, so the parser must not take the next one:
    // `b` stays the output although it follows -f=png.
    auto convert = run({"convert", "a", "-f=png", "b", "-Q=90"});
    ASSERT_EQ(convert.status, -1) << convert.err;
    EXPECT_EQ(convert.inv.matches.text("format"), "png");
    EXPECT_EQ(convert.inv.matches.u8("quality"), 90);
    EXPECT_EQ(convert.inv.matches.text("output"), "b");

    // With thumbnail's letters, -h=5 is a height and not a request for help.
    auto thumb = run({"-v", "thumbnail", "a", "b", "-q=70", "-h=5"});
    ASSERT_EQ(thumb.status, -1) << thumb.err;
    EXPECT_EQ(thumb.inv.matches.u8("quality"), 70);
    EXPECT_EQ(thumb.inv.matches.u32("height"), 5u);

    // The value is checked like any other; a value given twice is still a repetition.
    EXPECT_NE(run({"convert", "a", "b", "-Q=x"}).err.find("invalid value 'x' for '--quality <QUALITY>'"),
              std::string::npos);
    EXPECT_NE(run({"convert", "a", "b", "-Q=1", "-Q", "2"}).err.find("cannot be used multiple times"),
              std::string::npos);
    // A positional after "--" is taken as it is.
    auto literal = run({"convert", "a", "--", "-f=png"});
    ASSERT_EQ(literal.status, -1) << literal.err;
    EXPECT_EQ(literal.inv.matches.text("output"), "-f=png");
    EXPECT_FALSE(literal.inv.matches.text("format"));
}

// A record whose description declares a table: every value type reaches its member, an
// absent optional stays absent, and an option's default is the record's own (its member
// initialiser, or the value the description gives), shown in help from there.
struct BoundArgs {
    std::filesystem::path input;
    std::optional<std::filesystem::path> extra;
    // These initialisers are what help prints and what an option not given leaves behind, so
    // changing one also changes the help text expected below.
    std::uint8_t quality = 42;
    float strength = 20.0f;
    std::string mode = "table";
    std::optional<std::uint32_t> width;
    std::optional<bool> detect;
    std::vector<std::uint32_t> sizes;
    std::vector<std::string> classes = {"cat", "dog"};
    std::uint64_t threads = 3;
    // Without an initialiser this would default to an empty text; the description supplies "fill"
    // instead.
    std::string crop;
    bool dry_run = false;
};

// Ties members to arguments, whose value types follow from the members. A required positional
// shows as <INPUT> in the usage line and an optional one as [EXTRA]. `flag()` makes dry_run a
// switch without a value, whereas detect, an optional bool, is given as `--detect false`.
void tarnwick_describe(rec::Fields<BoundArgs>& f) {
    using A = BoundArgs;
    f.name("BoundArgs");
    f.required("input", &A::input).positional().help("Input");
    f.optional("extra", &A::extra).positional();
    f.defaulted("quality", &A::quality).short_name('Q').help("Quality");
    f.defaulted("strength", &A::strength).help("Strength");
    f.defaulted("mode", &A::mode).short_name('o').help("Mode");
    f.optional("width", &A::width).help("Width");
    f.optional("detect", &A::detect);
    f.defaulted("sizes", &A::sizes);
    f.defaulted("classes", &A::classes).help("Classes");
    f.defaulted("threads", &A::threads);
    f.defaulted("crop", &A::crop, std::string("fill")).value_name("MODE").help("Crop");
    f.defaulted("dry_run", &A::dry_run).flag().help("Dry run");
}

// Goes the whole way: description to table, command line to matches, matches to record, record to
// handler. The first command line leaves the defaults in place, the second overrides them.
TEST(CliArgs, BoundRecord) {
    // The handler captures this by reference and stores a copy of the record it gets, so it has to
    // outlive the commands.
    std::optional<BoundArgs> seen;
    const std::vector<CommandSpec> cmds = {command<BoundArgs>(
        "bound", "Bound record", [&](const BoundArgs& a, const GlobalFlags&) {
            seen = a;
            return Status{};
        })};
    auto parse = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "tarnwickcli");
        return parse_command_line(cmds, args);
    };

    // A help text followed at once by a line end shows that no default is printed: Width is absent
    // unless given, and Dry run is a switch. 20.0 keeps its decimal, and a list default is joined
    // by commas, the form the option itself accepts.
    auto help = std::get<ParseExit>(parse({"bound", "--help"})).out_text;
    EXPECT_NE(help.find("Quality [default: 42]"), std::string::npos) << help;
    EXPECT_NE(help.find("Strength [default: 20.0]"), std::string::npos) << help;
    EXPECT_NE(help.find("Mode [default: table]"), std::string::npos) << help;
    EXPECT_NE(help.find("Width\n"), std::string::npos) << help;      // no default shown
    EXPECT_NE(help.find("Dry run\n"), std::string::npos) << help;
    EXPECT_NE(help.find("Classes [default: cat,dog]"), std::string::npos) << help;
    EXPECT_NE(help.find("--crop <MODE>          Crop [default: fill]"), std::string::npos) << help;
    EXPECT_NE(help.find("Usage: tarnwickcli bound [OPTIONS] <INPUT> [EXTRA]"), std::string::npos) << help;

    auto plain = parse({"bound", "in.png"});
    // Refers into `plain`, so the parse result is kept in a named variable for as long as `inv` is
    // used.
    auto& inv = std::get<Invocation>(plain);
    ASSERT_TRUE(inv.command->run(inv.matches, inv.globals).ok());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->input, "in.png");
    EXPECT_FALSE(seen->extra);
    EXPECT_EQ(seen->quality, 42);
    EXPECT_EQ(seen->strength, 20.0f);
    EXPECT_EQ(seen->mode, "table");
    EXPECT_FALSE(seen->width);
    EXPECT_FALSE(seen->detect);
    EXPECT_TRUE(seen->sizes.empty());
    EXPECT_EQ(seen->threads, 3u);
    EXPECT_EQ(seen->classes, (std::vector<std::string>{"cat", "dog"}));
    EXPECT_EQ(seen->crop, "fill");
    EXPECT_FALSE(seen->dry_run);

    // 18446744073709551615 is 2^64 - 1, the top of a u64. `--classes a,b` replaces cat,dog instead
    // of adding to them, while the two --sizes add up. An empty --crop is a given value, so it
    // must not fall back to "fill".
    auto given = parse({"bound", "in.png", "more", "-Q", "7", "--strength", "0.5", "-o", "json",
                        "--width", "640", "--detect", "false", "--sizes", "16,32", "--sizes",
                        "48", "--threads", "18446744073709551615", "--classes", "a,b", "--crop", "",
                        "--dry-run"});
    auto& inv2 = std::get<Invocation>(given);
    // This run overwrites `seen`, so the checks after it describe the second command line.
    ASSERT_TRUE(inv2.command->run(inv2.matches, inv2.globals).ok());
    EXPECT_EQ(seen->extra, std::filesystem::path("more"));
    EXPECT_EQ(seen->quality, 7);
    EXPECT_EQ(seen->strength, 0.5f);
    EXPECT_EQ(seen->mode, "json");
    EXPECT_EQ(seen->width, std::optional<std::uint32_t>(640));
    EXPECT_EQ(seen->detect, std::optional<bool>(false));
    EXPECT_EQ(seen->sizes, (std::vector<std::uint32_t>{16, 32, 48}));
    EXPECT_EQ(seen->threads, UINT64_MAX);
    EXPECT_EQ(seen->classes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen->crop, "");
    EXPECT_TRUE(seen->dry_run);
}

TEST(StrictValues, Unsigned) {
    // `max` is inclusive. `value` counts just when `ok` is true; the failing rows carry a zero as
    // filler.
    struct Case { std::string text; std::uint64_t max; bool ok; std::uint64_t value; };
    // Strict decimal: a plus sign and leading zeros are accepted, so 010 is 10 and not octal 8,
    // but a lone plus, a base prefix, an exponent, a space or a thousands comma fails. Digits
    // outside ASCII are refused too. One past UINT64_MAX must be caught as overflow; wrapped round
    // it would become 0 and look valid.
    const std::vector<Case> cases = {
        {"0", 255, true, 0},          {"255", 255, true, 255},   {"256", 255, false, 0},
        {"010", 255, true, 10},       {"+5", 255, true, 5},      {"+", 255, false, 0},
        {"0x10", 255, false, 0},      {"1e2", 255, false, 0},    {"5 ", 255, false, 0},
        {"1,000", 4294967295u, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"٣", 255, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_unsigned(c.text, c.max);
        // An assertion, so that a row which should parse but does not stops here, before the
        // result is dereferenced.
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) { EXPECT_EQ(*r, c.value); }
    }
}

TEST(StrictValues, BoolAndList) {
    EXPECT_TRUE(*parse_bool("true"));
    EXPECT_FALSE(*parse_bool("false"));
    // Just the two lower-case words count; other cases, numbers, an empty text and surrounding
    // space are refused.
    for (auto t : {"True", "FALSE", "yes", "1", "", " true"}) EXPECT_FALSE(parse_bool(t).ok()) << t;
    // Order and duplicates are kept. An empty item is an error, so a trailing comma and the empty
    // text both fail, and a semicolon does not separate.
    EXPECT_EQ(*parse_u32_list("16,16,256"), (std::vector<std::uint32_t>{16, 16, 256}));
    EXPECT_FALSE(parse_u32_list("16,").ok());
    EXPECT_FALSE(parse_u32_list("").ok());
    EXPECT_FALSE(parse_u32_list("16;32").ok());
}

}  // namespace
}  // namespace tarnwick::cli
