#include "records/batch_job_template.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {
namespace {

// Template dates: RFC 3339 text, written in UTC with a "Z".
struct DateZ {
    static constexpr const char* kExpected = "an RFC 3339 formatted date and time string";
    static Status read(rec::Source& src, UtcDateTime& out) {
        TRY_ASSIGN(rec::Token tok, src.next(rec::Hint::Text));
        if (tok.kind != rec::TokenKind::String) return rec::invalid_type(src, tok, kExpected);
        auto parsed = parse_rfc3339(tok.s);
        if (!parsed.ok()) return src.fail(parsed.error().message());
        out = *parsed;
        return {};
    }
    static void write(rec::JsonWriter& w, const UtcDateTime& t) { w.string(format_rfc3339(t, UtcSuffix::Z)); }
    static void debug(std::string& out, const UtcDateTime& t) { out += format_rfc3339(t, UtcSuffix::Z); }
};

}  // namespace

void tarnwick_describe(rec::Fields<BatchJobTemplate>& f) {
    using T = BatchJobTemplate;
    f.name("BatchJobTemplate");
    f.required("name", &T::name);
    f.required("description", &T::description);
    f.required("settings", &T::settings);
    f.required_as<DateZ>("created", &T::created);
    f.optional_as<DateZ>("last_run", &T::last_run);
    f.required("run_count", &T::run_count);
}

Result<BatchJobTemplate> BatchJobTemplate::from_file_json(std::string_view text) {
    return rec::read_json<BatchJobTemplate>(text);
}

Result<BatchJobTemplate> template_from_value(const nlohmann::json& value) {
    return rec::read_json_tree<BatchJobTemplate>(value);
}

// The writers fail only for a value without a JSON form (a text that is not UTF-8, a
// float in the settings that is not finite).
Result<std::string> template_to_file_json(const BatchJobTemplate& t) {
    return rec::write_json(t, rec::JsonStyle::Pretty);
}

Result<std::string> template_to_json(const BatchJobTemplate& t) {
    return rec::write_json(t, rec::JsonStyle::Compact);
}

Result<std::string> template_list_to_json(const std::vector<BatchJobTemplate>& list) {
    return rec::write_json(list, rec::JsonStyle::Compact);
}

}  // namespace tarnwick::desktop
