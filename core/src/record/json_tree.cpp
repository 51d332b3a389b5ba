#include "tarnwick/record/json_tree.hpp"

namespace tarnwick::rec {

namespace {
const Dialect kJsonTreeDialect{"null", false, false};
}  // namespace

const Dialect& JsonTreeSource::dialect() const { return kJsonTreeDialect; }

Error JsonTreeSource::fail(std::string message) { return Error(std::move(message)); }

Result<Token> JsonTreeSource::next(Hint) {
    if (!cur_) return fail("no value to read");
    const nlohmann::json& v = *cur_;
    Token t;
    switch (v.type()) {
        case nlohmann::json::value_t::null: t.kind = TokenKind::Null; break;
        case nlohmann::json::value_t::boolean: t.kind = TokenKind::Bool; t.b = v.get<bool>(); break;
        case nlohmann::json::value_t::number_unsigned: t.kind = TokenKind::UInt; t.u = v.get<uint64_t>(); break;
        case nlohmann::json::value_t::number_integer: {
            const int64_t i = v.get<int64_t>();
            if (i >= 0) {
                t.kind = TokenKind::UInt;
                t.u = static_cast<uint64_t>(i);
            } else {
                t.kind = TokenKind::Int;
                t.i = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float: t.kind = TokenKind::Float; t.f = v.get<double>(); break;
        case nlohmann::json::value_t::string: t.kind = TokenKind::String; t.s = v.get<std::string>(); break;
        case nlohmann::json::value_t::array: t.kind = TokenKind::Array; return t;
        case nlohmann::json::value_t::object: t.kind = TokenKind::Object; return t;
        default: return fail("unsupported JSON value");
    }
    cur_ = nullptr;
    return t;
}

Result<bool> JsonTreeSource::take_null() {
    if (cur_ && cur_->is_null()) {
        cur_ = nullptr;
        return true;
    }
    return false;
}

Status JsonTreeSource::skip_value() {
    cur_ = nullptr;
    return {};
}

Status JsonTreeSource::enter_object() {
    if (!cur_ || !cur_->is_object()) return fail("expected an object");
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

Result<std::optional<std::string>> JsonTreeSource::next_key() {
    Frame& f = stack_.back();
    if (f.it == f.node->end()) return std::optional<std::string>{};
    std::string key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string>(std::move(key));
}

Status JsonTreeSource::leave_object() {
    stack_.pop_back();
    return {};
}
void JsonTreeSource::abandon_object() {}

Status JsonTreeSource::enter_array() {
    if (!cur_ || !cur_->is_array()) return fail("expected an array");
    stack_.push_back(Frame{cur_, cur_->begin(), 0});
    cur_ = nullptr;
    return {};
}

Result<bool> JsonTreeSource::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
}

Status JsonTreeSource::leave_array() {
    stack_.pop_back();
    return {};
}

Status JsonTreeSource::end_array_form() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.index < f.node->size())
        return fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
    return {};
}
void JsonTreeSource::abandon_array() {}

Result<EnumHead> JsonTreeSource::enum_begin() {
    if (!cur_) return fail("no value to read");
    const nlohmann::json& v = *cur_;
    EnumHead head;
    if (v.is_string()) {
        head.name = v.get<std::string>();
        cur_ = nullptr;
        return head;
    }
    if (v.is_object()) {
        if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
        head.name = v.begin().key();
        head.has_content = true;
        cur_ = &v.begin().value();
        return head;
    }
    TRY_ASSIGN(Token t, next(Hint::Enum));
    return invalid_type(*this, t, "string or map");
}

Status JsonTreeSource::enum_unit_content() {
    TRY_ASSIGN(bool is_null, take_null());
    if (is_null) return {};
    TRY_ASSIGN(Token t, next(Hint::Unit));
    return invalid_type(*this, t, "unit");
}

Status JsonTreeSource::enum_end() { return {}; }
Status JsonTreeSource::finish() { return {}; }

}  // namespace tarnwick::rec
