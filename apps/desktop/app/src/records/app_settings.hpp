#pragma once
// The desktop program's view of the user settings: the saved settings with their seven keys at
// the top level of one object, plus the interface language and the batch thread count, which
// live only in memory.

#include "tarnwick/base/error.hpp"
#include "tarnwick/record/fwd.hpp"
#include "tarnwick/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tarnwick::rec {
class Source;
class JsonWriter;
}  // namespace tarnwick::rec

namespace tarnwick::desktop {

struct AppSettings {
    TarnwickSettings settings;
    std::string locale = "en-US";
    uint64_t max_threads = 1;

    // The channel reader: an object only. `locale` and `max_threads` are read first (in key
    // order), then an absent `max_threads` is reported, then the settings keys in key order.
    static Result<AppSettings> from_channel(const nlohmann::json& value);

    bool operator==(const AppSettings&) const = default;
};
// The writer's form: the seven settings keys, then "locale" and "max_threads".
void tarnwick_describe(rec::Fields<AppSettings>& f);

// The field codec of a record key that holds the page's settings: read as from_channel reads
// them, written and shown as the description says.
struct AppSettingsFromChannel {
    static Status read(rec::Source& src, AppSettings& out);
    static void write(rec::JsonWriter& w, const AppSettings& v);
    static void debug(std::string& out, const AppSettings& v);
};

}  // namespace tarnwick::desktop
