#pragma once
// The strict JSON text front end.

#include <string_view>
#include <vector>

#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/source.hpp"

namespace tarnwick::rec {

// Strict JSON text: RFC 8259 syntax, UTF-8 checked, surrogate pairs joined, at most 127 arrays
// and objects open at once, positions as line (from 1) and column (bytes since the line
// start) where reading stopped.
class JsonTextSource final : public Source {
public:
    explicit JsonTextSource(std::string_view text) : s_(text) {}
    TARNWICK_SOURCE_OVERRIDES

private:
    int peek_ws();
    Result<int> step_past_separator(char close, const char* eof_in_container, const char* expected_separator);
    Error fail_at(size_t index, std::string message);
    Error fail_peek(std::string message);
    Status value_prefix();
    Status ident(std::string_view word);
    Status parse_string(std::string& out);
    Result<uint32_t> hex4();
    Result<Token> parse_number();
    Status open(char bracket);
    Status close_seq();

    std::string_view s_;
    size_t i_ = 0;
    int remaining_depth_ = 128;
    std::vector<bool> first_;  // per open object/array: nothing read from it yet
    bool pending_colon_ = false;
};

// Reads one T from the whole JSON text.
template <class T>
Result<T> read_json(std::string_view text) {
    JsonTextSource src(text);
    return read_from<T>(src);
}

}  // namespace tarnwick::rec
