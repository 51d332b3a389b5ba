/*
 * Copies whole JSON trees of unknown shape between nlohmann values and the record layer's Source
 * and JsonWriter. One recursive template serves each direction, and the overloads at the end apply
 * it to both json and ordered_json. Reading stops at the first error the source reports, while
 * writing returns nothing and reports a value it can't express through the writer's fail.
 */
#include "tarnwick/record/describe.hpp"

namespace tarnwick::rec {

namespace {
// Containers are built in a local and moved into `out` only after their closing bracket was
// accepted, so a failed read leaves `out` as it was.
template <class J>
Status read_any_impl(Source& src, J& out) {
    TRY_ASSIGN(Token t, src.next(Hint::Any));
    switch (t.kind) {
        case TokenKind::Null: out = nullptr; return {};
        case TokenKind::Bool: out = t.b; return {};
        case TokenKind::UInt: out = t.u; return {};
        case TokenKind::Int: out = t.i; return {};
        case TokenKind::Float: out = t.f; return {};
        case TokenKind::String: out = std::move(t.s); return {};
        case TokenKind::Object: {
            TRY(src.enter_object());
            J obj = J::object();
            for (;;) {
                TRY_ASSIGN(std::optional<std::string> key, src.next_key());
                if (!key) break;
                J child;
                TRY(read_any_impl(src, child));
                // A repeated key overwrites the earlier value: {"a":1,"a":2} gives a = 2.
                obj[*key] = std::move(child);
            }
            TRY(src.leave_object());
            out = std::move(obj);
            return {};
        }
        case TokenKind::Array: {
            TRY(src.enter_array());
            J arr = J::array();
            for (;;) {
                TRY_ASSIGN(bool more, src.next_element());
                if (!more) break;
                J child;
                TRY(read_any_impl(src, child));
                arr.push_back(std::move(child));
            }
            TRY(src.leave_array());
            out = std::move(arr);
            return {};
        }
    }
    return {};
}

template <class J>
void write_any_impl(JsonWriter& w, const J& v) {
    switch (v.type()) {
        case J::value_t::null: w.null(); return;
        case J::value_t::boolean: w.boolean(v.template get<bool>()); return;
        // Unsigned and signed integers are written separately, so values above the int64_t maximum
        // and negative ones both keep all their digits.
        case J::value_t::number_unsigned: w.uint(v.template get<uint64_t>()); return;
        case J::value_t::number_integer: w.sint(v.template get<int64_t>()); return;
        case J::value_t::number_float: w.number(v.template get<double>()); return;
        case J::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
        case J::value_t::array:
            w.begin_array();
            for (const auto& x : v) write_any_impl(w, x);
            w.end_array();
            return;
        case J::value_t::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_any_impl(w, it.value());
            }
            w.end_object();
            return;
        // Reached by binary values and by the discarded marker nlohmann uses for a failed parse.
        default: w.fail("binary values have no JSON form"); return;
    }
}
}  // namespace

Status read_any(Source& src, nlohmann::json& out) { return read_any_impl(src, out); }
Status read_any(Source& src, nlohmann::ordered_json& out) { return read_any_impl(src, out); }
void write_any(JsonWriter& w, const nlohmann::json& v) { write_any_impl(w, v); }
void write_any(JsonWriter& w, const nlohmann::ordered_json& v) { write_any_impl(w, v); }

}  // namespace tarnwick::rec
