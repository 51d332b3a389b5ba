// `formats`: the capability table of the image formats, as a table, a card for one format,
// or JSON, on standard output.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "cli_args.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/record/record.hpp"
#include "util/console.hpp"

namespace tarnwick::cli {
namespace {

// One line of the JSON format list; keys in alphabetical order.
struct FormatListEntry {
    // list_formats fills this struct by position in a braced list, so the order of the members is
    // part of the contract. Swapping two of the flags would still compile and put the wrong values
    // under the JSON keys.
    bool can_read = false;
    bool can_write = false;
    std::string format;
    std::string name;
    bool supports_quality = false;
    bool supports_transparency = false;
};
// Ties each JSON key to its member. A member added to the struct also needs an entry here to be
// described.
void tarnwick_describe(rec::Fields<FormatListEntry>& f) {
    using E = FormatListEntry;
    f.name("FormatListEntry")
        .required("can_read", &E::can_read)
        .required("can_write", &E::can_write)
        .required("format", &E::format)
        .required("name", &E::name)
        .required("supports_quality", &E::supports_quality)
        .required("supports_transparency", &E::supports_transparency);
}

// Each mark is one code point but three bytes in UTF-8, which is why the columns cannot be padded
// by byte length.
const char* mark(bool b) { return b ? "✓" : "✗"; }

// Pads to `width` characters (code points, so a mark counts as one).
std::string pad(std::string_view text, size_t width) {
    size_t chars = 0;
    // Counts the bytes that do not have the form 10xxxxxx, which UTF-8 keeps for continuation
    // bytes. The three bytes of "✓" (E2 9C 93) therefore add one to the count.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    std::string out(text);
    // The test comes first because the subtraction is unsigned and would wrap for a text longer
    // than its column. Such a text is kept whole and pushes the later columns to the right.
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Lays out one table line. The columns take 8+15+8+8+12+8 = 59 characters and the five spaces
// bring it to 64, inside the 80-character rules. "Transparency" fills its 12 exactly, so a longer
// heading there would need a wider column.
std::string row(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                std::string_view e, std::string_view f) {
    return pad(a, 8) + " " + pad(b, 15) + " " + pad(c, 8) + " " + pad(d, 8) + " " + pad(e, 12) +
           " " + pad(f, 8) + "\n";
}

// typical_compression × 100 as a whole percentage, held to 0..255.
unsigned compression_percent(float fraction) {
    float p = fraction * 100.0f;
    // NaN and values out of range are dealt with before the cast, because converting them to
    // unsigned is undefined behaviour. The cast then drops the fraction, so 0.299 gives 29 and not
    // 30.
    if (std::isnan(p) || p <= 0.0f) return 0;
    if (p >= 255.0f) return 255;
    return static_cast<unsigned>(p);
}

void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string card(const FormatCapabilities& caps) {
    // The names, extension and MIME type come from the format table, while the flags and limits
    // below come from the capability entry. The entry's own format value joins the two.
    const FormatInfo& t = format_info(caps.format);
    std::string out = "\n" + term::cyan_bold(t.display) + "\n";
    out += std::string(40, '=') + "\n";
    out += fmt::format("Extension:        {}\n", t.extension);
    out += fmt::format("MIME Type:        {}\n", t.mime);
    out += fmt::format("Can Read:         {}\n", mark(caps.can_read));
    out += fmt::format("Can Write:        {}\n", mark(caps.can_write));
    out += fmt::format("Transparency:     {}\n", mark(caps.supports_transparency));
    out += fmt::format("Quality Control:  {}\n", mark(caps.supports_quality));
    out += fmt::format("Animation:        {}\n", mark(caps.supports_animation));
    out += fmt::format("EXIF Metadata:    {}\n", mark(caps.supports_exif));
    // The three values are read as lowest, highest and recommended, so {1, 100, 85} prints "1-100
    // (recommended: 85)". A format without a range gets no line at all.
    if (caps.quality_range) {
        auto& q = *caps.quality_range;
        out += fmt::format("Quality Range:    {}-{} (recommended: {})\n", q[0], q[1], q[2]);
    }
    if (caps.max_dimensions)
        out += fmt::format("Max Dimensions:   {}x{}\n", caps.max_dimensions->first,
                           caps.max_dimensions->second);
    else
        out += "Max Dimensions:   Unlimited\n";
    out += fmt::format("Compression:      ~{}%\n", compression_percent(caps.typical_compression));
    // The heading appears only when there is something under it, unlike in the detailed table,
    // which prints it for each format.
    if (!caps.limitations.empty()) {
        out += "\nLimitations:\n";
        for (auto& l : caps.limitations) out += "  • " + l + "\n";
    }
    out += "\n";
    return out;
}

}  // namespace

// A given format takes precedence over the list, and `detailed` and `quiet` then have no effect.
// Only the exact text "json" selects JSON; any other value, "plain" included, gives the card or
// the table.
Status list_formats(bool detailed, const std::optional<std::string>& format,
                    const std::string& output, bool quiet) {
    const bool json = output == "json";
    if (format) {
        // Two separate failures: a name that does not parse as a format, and a known format that
        // has no capability entry.
        auto f = parse_image_format(*format);
        if (!f) return Error(fmt::format("Unknown format: {}", *format));
        const FormatCapabilities* caps = find_format_capabilities(*f);
        if (!caps) return Error(fmt::format("No capabilities found for format: {}", *format));
        write(json ? *rec::write_json(*caps, rec::JsonStyle::Pretty) + "\n" : card(*caps));
        return {};
    }

    if (json) {
        std::vector<FormatListEntry> list;
        for (const FormatInfo& t : kFormatTable) {
            const FormatCapabilities* caps = find_format_capabilities(t.format);
            // A format without a capability entry is left out of the list, where asking for it by
            // name is an error.
            if (!caps) continue;
            list.push_back({caps->can_read, caps->can_write, std::string(t.extension), std::string(t.display),
                            caps->supports_quality, caps->supports_transparency});
        }
        write(*rec::write_json(list, rec::JsonStyle::Pretty) + "\n");
        return {};
    }

    std::string out;
    // Quiet drops the title, the column headings, the rules and the total. The rows remain, which
    // suits reading them from a script.
    if (!quiet) {
        out += "\n" + term::cyan_bold("Supported Image Formats") + "\n";
        out += std::string(80, '=') + "\n";
        out += row("Format", "Name", "Read", "Write", "Transparency", "Quality");
        out += std::string(80, '-') + "\n";
    }
    size_t count = 0;
    for (const FormatInfo& t : kFormatTable) {
        const FormatCapabilities* caps = find_format_capabilities(t.format);
        if (!caps) continue;
        // Counts the rows really printed, so formats skipped for want of capabilities are not in
        // the total.
        ++count;
        out += row(t.extension, t.display, mark(caps->can_read), mark(caps->can_write),
                   mark(caps->supports_transparency), mark(caps->supports_quality));
        if (detailed) {
            out += "  Limitations:\n";
            for (auto& l : caps->limitations) out += "    - " + term::dimmed(l) + "\n";
            out += "\n";
        }
    }
    if (!quiet) {
        out += std::string(80, '=') + "\n";
        out += fmt::format("Total formats: {}\n\n", count);
    }
    write(out);
    return {};
}

namespace {

struct FormatsArgs {
    // Matters only for the table; the JSON list and the single card do not look at it.
    bool detailed = false;
    std::optional<std::string> format;
    std::string output = "table";
};

void tarnwick_describe(rec::Fields<FormatsArgs>& f) {
    using A = FormatsArgs;
    f.name("FormatsArgs");
    f.defaulted("detailed", &A::detailed).flag().short_name('d').help("Show detailed capabilities");
    f.optional("format", &A::format).short_name('f').help("Show specific format details");
    f.defaulted("output", &A::output).short_name('o').help("Output format (table, json, plain)");
}

CommandSpec formats_command() {
    return command<FormatsArgs>("formats", "List supported image formats and their capabilities",
                                [](const FormatsArgs& a, const GlobalFlags& g) {
                                    return list_formats(a.detailed, a.format, a.output, g.quiet);
                                });
}

}  // namespace

TWK_CLI_COMMAND(order::formats, formats_command);

}  // namespace tarnwick::cli
