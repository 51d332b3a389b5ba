#pragma once
// The streaming JSON writer: compact and pretty forms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::rec {

enum class JsonStyle {
    Compact,  // {"a":1,"b":[1,2]}
    Pretty,   // two spaces per level, "key": value, {} and [] when empty, no final line break
};

// What a writer does with NaN and infinities, which JSON cannot hold.
enum class NonFinite {
    Refuse,     // the write fails (user state: a file must read back as it was saved)
    WriteNull,  // written as null (channel payloads whose reader takes null)
};

// Streaming JSON writer. Floats are written in the shortest JSON form (10.0, 0.45, 1e-7);
// a non-finite float (unless written as null) or a string that is not valid UTF-8 makes
// take() fail.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::Compact, NonFinite non_finite = NonFinite::Refuse)
        : pretty_(style == JsonStyle::Pretty), null_non_finite_(non_finite == NonFinite::WriteNull) {}
    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool v);
    void uint(uint64_t v);
    void sint(int64_t v);
    void number(double v);
    void number(float v);
    void string(std::string_view v);
    void path(const std::filesystem::path& p);
    // Records the first error; later writes still run but take() fails.
    void fail(std::string message);
    Result<std::string> take() &&;

private:
    void before_value();
    void open(char bracket, bool array);
    void close(char bracket);
    template <class F>
    void floating(F v);
    void raw_string(std::string_view v);
    void newline_indent(size_t depth);
    struct Level {
        bool array;
        bool has_items;
    };
    bool pretty_;
    bool null_non_finite_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::optional<std::string> error_;
};

}  // namespace tarnwick::rec
