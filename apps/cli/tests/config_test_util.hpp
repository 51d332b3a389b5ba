#pragma once
// Helpers of the configuration reader tests: one case table row reads a short text in one
// format and expects either a record or a message (compared without the position that each
// format adds: the YAML key path, " at line L column C", the TOML header and snippet).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>

#include "tarnwick/base/error.hpp"

namespace tarnwick::cli::config::test {

enum class Fmt { Yaml, Json, Toml };

inline const char* fmt_name(Fmt f) { return f == Fmt::Yaml ? "YAML" : f == Fmt::Json ? "JSON" : "TOML"; }

// The message without the position information of its format.
inline std::string bare_message(Fmt f, const std::string& text) {
    if (f == Fmt::Toml) {
        const size_t nl = text.rfind('\n');
        return nl == std::string::npos ? text : text.substr(nl + 1);
    }
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    std::string out = std::regex_replace(text, suffix, "");
    if (f == Fmt::Yaml) {
        static const std::regex path("^[A-Za-z0-9_\\[\\].-]+: ");
        out = std::regex_replace(out, path, "", std::regex_constants::format_first_only);
    }
    return out;
}

template <class T>
struct Row {
    const char* name;
    Fmt fmt;
    std::string text;
    std::variant<T, std::string> expect;  // the record, or the bare message
};

template <class T, class Reader>
void run_rows(const std::vector<Row<T>>& rows, Reader read) {
    for (const Row<T>& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " (" + fmt_name(row.fmt) + "): " + row.text);
        Result<T> got = read(row.fmt, row.text);
        if (const T* want = std::get_if<T>(&row.expect)) {
            ASSERT_TRUE(got.ok()) << got.error().full();
            EXPECT_TRUE(*got == *want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(bare_message(row.fmt, got.error().message()), std::get<std::string>(row.expect))
                << got.error().message();
        }
    }
}

}  // namespace tarnwick::cli::config::test
