#pragma once
// The parsed JSON tree front end (the desktop channel's argument values).

#include <nlohmann/json.hpp>
#include <vector>

#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/source.hpp"

namespace tarnwick::rec {

// Where a parsed tree came from, which decides the leniency of its reading.
enum class TreeOrigin {
    Channel,  // the desktop channel: a variant's content only as an object, short messages
    File,     // a file read into a tree: the same forms and wording as the JSON text reader
};

// A parsed JSON tree: members in the tree's order, each key once. An nlohmann::ordered_json
// keeps the text's order (a repeated key keeps its first place and its last value); an
// nlohmann::json holds its members sorted. Messages carry no position.
template <class J>
class BasicJsonTreeSource final : public Source {
public:
    explicit BasicJsonTreeSource(const J& root, TreeOrigin origin = TreeOrigin::Channel)
        : cur_(&root), origin_(origin) {}
    TARNWICK_SOURCE_OVERRIDES

private:
    struct Frame {
        const J* node;
        typename J::const_iterator it;
        size_t index;
    };
    const J* cur_;
    TreeOrigin origin_;
    std::vector<Frame> stack_;
};

using JsonTreeSource = BasicJsonTreeSource<nlohmann::json>;
using OrderedJsonTreeSource = BasicJsonTreeSource<nlohmann::ordered_json>;
extern template class BasicJsonTreeSource<nlohmann::json>;
extern template class BasicJsonTreeSource<nlohmann::ordered_json>;

// Reads one T from a parsed JSON value (by default the desktop channel's argument).
template <class T>
Result<T> read_json_tree(const nlohmann::ordered_json& value, TreeOrigin origin = TreeOrigin::Channel) {
    OrderedJsonTreeSource src(value, origin);
    return read_from<T>(src);
}
template <class T>
Result<T> read_json_tree(const nlohmann::json& value, TreeOrigin origin = TreeOrigin::Channel) {
    JsonTreeSource src(value, origin);
    return read_from<T>(src);
}

}  // namespace tarnwick::rec
