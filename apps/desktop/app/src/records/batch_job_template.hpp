#pragma once
// A named, reusable set of batch settings kept by the desktop program, and its JSON forms:
// the template file (pretty), the command result (compact), the command argument.

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/rfc3339.hpp"
#include "tarnwick/record/fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop {

struct BatchJobTemplate {
    std::string name;
    std::string description;
    // Free JSON value: objects hold each key once and are written with their keys in
    // ascending byte order.
    nlohmann::json settings;
    UtcDateTime created;
    std::optional<UtcDateTime> last_run;  // none until the template is first run
    std::uint32_t run_count = 0;

    // Reads the whole text of one template file. Errors end with " at line L column C".
    static Result<BatchJobTemplate> from_file_json(std::string_view text);

    bool operator==(const BatchJobTemplate&) const = default;
};
void tarnwick_describe(rec::Fields<BatchJobTemplate>& f);

// The file text: pretty, two spaces per level, no final line break.
Result<std::string> template_to_file_json(const BatchJobTemplate& t);
// The command result forms: compact.
Result<std::string> template_to_json(const BatchJobTemplate& t);
Result<std::string> template_list_to_json(const std::vector<BatchJobTemplate>& list);
// The `template` argument of update_batch_template, from the channel's parsed value.
Result<BatchJobTemplate> template_from_value(const nlohmann::json& value);

}  // namespace tarnwick::desktop
