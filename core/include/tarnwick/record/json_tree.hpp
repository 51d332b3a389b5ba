#pragma once
// The parsed JSON tree front end (the desktop channel's argument values).

#include <nlohmann/json.hpp>
#include <vector>

#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/source.hpp"

namespace tarnwick::rec {

// A parsed JSON tree (the desktop channel's argument values): members in the tree's order
// (ascending for nlohmann::json), each key once. Messages carry no position.
class JsonTreeSource final : public Source {
public:
    explicit JsonTreeSource(const nlohmann::json& root) : cur_(&root) {}
    const Dialect& dialect() const override;
    Result<Token> next(Hint hint) override;
    Result<bool> take_null() override;
    Status skip_value() override;
    Status enter_object() override;
    Result<std::optional<std::string>> next_key() override;
    Status leave_object() override;
    void abandon_object() override;
    Status enter_array() override;
    Result<bool> next_element() override;
    Status leave_array() override;
    Status end_array_form() override;
    void abandon_array() override;
    Result<EnumHead> enum_begin() override;
    Status enum_unit_content() override;
    Status enum_end() override;
    Error fail(std::string message) override;
    Status finish() override;

private:
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::const_iterator it;
        size_t index;
    };
    const nlohmann::json* cur_;
    std::vector<Frame> stack_;
};

// Reads one T from a parsed JSON value (the desktop channel's argument).
template <class T>
Result<T> read_json_tree(const nlohmann::json& value) {
    JsonTreeSource src(value);
    return read_from<T>(src);
}

}  // namespace tarnwick::rec
