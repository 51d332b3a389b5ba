#include "records/app_settings.hpp"

#include "tarnwick/record/record.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::desktop {
namespace {

// A settings key lifted from TarnwickSettings to the top level of the object.
template <class M>
void lifted(rec::Fields<AppSettings>& f, std::string_view key, M TarnwickSettings::*member) {
    f.custom(
        key, rec::Sort::Defaulted,
        [member](rec::Source& src, AppSettings& a) { return rec::Codec<M>::read(src, a.settings.*member); },
        [member](rec::JsonWriter& w, const AppSettings& a) { rec::Codec<M>::write(w, a.settings.*member); }, {},
        [member](std::string& out, const AppSettings& a) { rec::Codec<M>::debug(out, a.settings.*member); });
}

// The two in-memory keys, read before the settings keys.
struct Head {
    std::string locale = "en-US";
    uint64_t max_threads = 0;
};
void tarnwick_describe(rec::Fields<Head>& f) {
    f.name("AppSettings").no_array_form().defaulted("locale", &Head::locale).required("max_threads", &Head::max_threads);
}

// A section given in its array form: the values in key order, a missing trailing value takes
// its default, except that the array must reach every key whose default is "none" (listed in
// `needed`), and an array longer than the section is refused with its own count.
template <class S>
Result<S> read_section_array(const nlohmann::json& array, std::initializer_list<size_t> needed) {
    const auto& desc = rec::fields_of<S>();
    const size_t n = desc.fields().size();
    const size_t len = array.size();
    nlohmann::json head = array;
    if (len > n) head.erase(head.begin() + static_cast<std::ptrdiff_t>(n), head.end());
    TRY_ASSIGN(S section, rec::read_json_tree<S>(head, rec::TreeOrigin::Channel));
    if (len > n)
        return Error("invalid length " + std::to_string(len) + ", expected " + std::to_string(n) +
                     " elements in sequence");
    for (size_t pos : needed)
        if (pos >= len)
            return Error("invalid length " + std::to_string(pos) + ", expected " +
                         rec::length_text("struct " + desc.record_name(), n));
    return section;
}

template <class S>
Status read_section(const nlohmann::json& value, S& out, std::initializer_list<size_t> needed) {
    if (value.is_array()) {
        TRY_ASSIGN(out, read_section_array<S>(value, needed));
        return {};
    }
    TRY_ASSIGN(out, rec::read_json_tree<S>(value, rec::TreeOrigin::Channel));
    return {};
}

template <class T>
Status read_value(const nlohmann::json& value, T& out) {
    TRY_ASSIGN(out, rec::read_json_tree<T>(value, rec::TreeOrigin::Channel));
    return {};
}

}  // namespace

void tarnwick_describe(rec::Fields<AppSettings>& f) {
    f.name("AppSettings").no_array_form();
    lifted(f, "thumbnail", &TarnwickSettings::thumbnail);
    lifted(f, "watermark", &TarnwickSettings::watermark);
    lifted(f, "output", &TarnwickSettings::output);
    lifted(f, "ai", &TarnwickSettings::ai);
    lifted(f, "jobs_dir", &TarnwickSettings::jobs_dir);
    lifted(f, "target_cli_os", &TarnwickSettings::target_cli_os);
    lifted(f, "has_seen_onboarding", &TarnwickSettings::has_seen_onboarding);
    f.defaulted("locale", &AppSettings::locale).required("max_threads", &AppSettings::max_threads);
}

Status AppSettingsFromChannel::read(rec::Source& src, AppSettings& out) {
    nlohmann::json value;
    TRY(rec::read_any(src, value));
    TRY_ASSIGN(out, AppSettings::from_channel(value));
    return {};
}
void AppSettingsFromChannel::write(rec::JsonWriter& w, const AppSettings& v) { rec::Codec<AppSettings>::write(w, v); }
void AppSettingsFromChannel::debug(std::string& out, const AppSettings& v) { rec::Codec<AppSettings>::debug(out, v); }

Result<AppSettings> AppSettings::from_channel(const nlohmann::json& value) {
    // Anything but an object: the reader's own type error ("expected struct AppSettings").
    if (!value.is_object()) return rec::read_json_tree<AppSettings>(value, rec::TreeOrigin::Channel);

    TRY_ASSIGN(Head head, rec::read_json_tree<Head>(value, rec::TreeOrigin::Channel));
    AppSettings out;
    out.locale = std::move(head.locale);
    out.max_threads = head.max_threads;

    // The tree yields its members in ascending byte order of their keys; only the exact names
    // of the seven settings keys are read, every other key is dropped.
    TarnwickSettings& s = out.settings;
    for (const auto& [key, v] : value.items()) {
        if (key == "ai") TRY(read_section(v, s.ai, {1, 5, 8}));
        else if (key == "has_seen_onboarding") TRY(read_value(v, s.has_seen_onboarding));
        else if (key == "jobs_dir") TRY(read_value(v, s.jobs_dir));
        else if (key == "output") TRY(read_section(v, s.output, {}));
        else if (key == "target_cli_os") TRY(read_value(v, s.target_cli_os));
        else if (key == "thumbnail") TRY(read_section(v, s.thumbnail, {2}));
        else if (key == "watermark") TRY(read_section(v, s.watermark, {1}));
    }
    return out;
}

}  // namespace tarnwick::desktop
