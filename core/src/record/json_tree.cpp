/*
 * Serves an already parsed nlohmann tree through pull-style reading calls: next hands out scalars
 * as tokens, while the enter, step and leave calls walk containers. The pointer cur_ marks the
 * value waiting to be read, and stack_ holds a frame for each container that has been entered.
 * Reading or skipping a value clears cur_, and stepping to a key or element sets it again. These
 * pointers lead into the tree itself, so the tree must outlive the walk and stay unchanged during
 * it.
 */
#include "tarnwick/record/json_tree.hpp"

namespace tarnwick::rec {

namespace {
const Dialect kChannelDialect{"null", false, false};
const Dialect kFileDialect{"null", true, true};
}  // namespace

template <class J>
const Dialect& BasicJsonTreeSource<J>::dialect() const {
    return origin_ == TreeOrigin::File ? kFileDialect : kChannelDialect;
}

template <class J>
Error BasicJsonTreeSource<J>::fail(std::string message) { return Error(std::move(message)); }

// Scalars are copied into the token and consumed. Arrays and objects are only announced: cur_
// stays set so that enter_array or enter_object can open the same value.
template <class J>
Result<Token> BasicJsonTreeSource<J>::next(Hint) {
    if (!cur_) return fail("no value to read");
    const J& v = *cur_;
    Token t;
    switch (v.type()) {
        case J::value_t::null: t.kind = TokenKind::Null; break;
        case J::value_t::boolean: t.kind = TokenKind::Bool; t.b = v.template get<bool>(); break;
        case J::value_t::number_unsigned: t.kind = TokenKind::UInt; t.u = v.template get<uint64_t>(); break;
        case J::value_t::number_integer: {
            const int64_t i = v.template get<int64_t>();
            // A signed number in the tree can still be non-negative, for example one built from
            // the int 5. It is reported as UInt 5, so Int tokens from here are always below zero.
            if (i >= 0) {
                t.kind = TokenKind::UInt;
                t.u = static_cast<uint64_t>(i);
            } else {
                t.kind = TokenKind::Int;
                t.i = i;
            }
            break;
        }
        case J::value_t::number_float: t.kind = TokenKind::Float; t.f = v.template get<double>(); break;
        case J::value_t::string: t.kind = TokenKind::String; t.s = v.template get<std::string>(); break;
        case J::value_t::array: t.kind = TokenKind::Array; return t;
        case J::value_t::object: t.kind = TokenKind::Object; return t;
        default: return fail("unsupported JSON value");
    }
    cur_ = nullptr;
    return t;
}

template <class J>
Result<bool> BasicJsonTreeSource<J>::take_null() {
    if (cur_ && cur_->is_null()) {
        cur_ = nullptr;
        return true;
    }
    return false;
}

template <class J>
Status BasicJsonTreeSource<J>::skip_value() {
    cur_ = nullptr;
    return {};
}

template <class J>
Status BasicJsonTreeSource<J>::enter_object() {
    if (!cur_ || !cur_->is_object()) return fail("expected an object");
    // The frame takes its copy of cur_ before the pointer is cleared. A read before the first
    // next_key then finds no value instead of the object itself.
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

template <class J>
Result<std::optional<std::string>> BasicJsonTreeSource<J>::next_key() {
    Frame& f = stack_.back();
    if (f.it == f.node->end()) return std::optional<std::string>{};
    std::string key = f.it.key();
    // Overwriting cur_ drops a previous value that was never read, so callers need not skip it
    // first.
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string>(std::move(key));
}

template <class J>
Status BasicJsonTreeSource<J>::leave_object() {
    stack_.pop_back();
    return {};
}
template <class J>
void BasicJsonTreeSource<J>::abandon_object() {}

template <class J>
Status BasicJsonTreeSource<J>::enter_array() {
    if (!cur_ || !cur_->is_array()) return fail("expected an array");
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

template <class J>
Result<bool> BasicJsonTreeSource<J>::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
}

template <class J>
Status BasicJsonTreeSource<J>::leave_array() {
    stack_.pop_back();
    return {};
}

template <class J>
Status BasicJsonTreeSource<J>::end_array_form() {
    // The frame is copied before the pop because the check and the message still need it: two
    // elements taken from an array of three give "invalid length 3".
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.index < f.node->size())
        return fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
    return {};
}
template <class J>
void BasicJsonTreeSource<J>::abandon_array() {}

template <class J>
Result<EnumHead> BasicJsonTreeSource<J>::enum_begin() {
    if (!cur_) return fail("no value to read");
    const J& v = *cur_;
    EnumHead head;
    if (v.is_string()) {
        head.name = v.template get<std::string>();
        cur_ = nullptr;
        return head;
    }
    if (v.is_object()) {
        // An empty object fails here too, so begin() below always has an entry to refer to.
        if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
        head.name = v.begin().key();
        head.has_content = true;
        // The content becomes the pending value without a frame being pushed, which is why
        // enum_end has nothing to pop.
        cur_ = &v.begin().value();
        return head;
    }
    TRY_ASSIGN(Token t, next(Hint::Enum));
    return invalid_type(*this, t, "string or map");
}

template <class J>
Status BasicJsonTreeSource<J>::enum_unit_content() {
    TRY_ASSIGN(bool is_null, take_null());
    if (is_null) return {};
    TRY_ASSIGN(Token t, next(Hint::Unit));
    return invalid_type(*this, t, "unit");
}

template <class J>
Status BasicJsonTreeSource<J>::enum_end() { return {}; }
template <class J>
Status BasicJsonTreeSource<J>::finish() { return {}; }

// The member definitions live in this source file, so a further tree type needs its own
// instantiation here to link.
template class BasicJsonTreeSource<nlohmann::json>;
template class BasicJsonTreeSource<nlohmann::ordered_json>;

}  // namespace tarnwick::rec
