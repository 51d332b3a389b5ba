#pragma once
// One table of variants per enumeration, declared beside it. Its names, its parser, the
// name lists of messages and its record form (tarnwick/record) all follow from the table.
//
//   enum class Anchor { Center, TopLeft };
//   inline constexpr auto kAnchorTable = make_enum_table<Anchor>(
//       "WatermarkAnchor", {{Anchor::Center, "center"}, {Anchor::TopLeft, "top-left"}});
//   constexpr const auto& tarnwick_enum(Anchor) { return kAnchorTable; }   // found by ADL
//
//   enum_name(Anchor::TopLeft)         -> "top-left"
//   parse_enum<Anchor>("center")       -> Anchor::Center (exact, case-sensitive)
//   enum_names<Anchor>()               -> {"center", "top-left"}
//   join_enum_names<Anchor>(", ")      -> "center, top-left"
//   enum_values<Anchor>()              -> {Anchor::Center, Anchor::TopLeft}

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwick {

template <class E>
struct EnumEntry {
    E value;
    std::string_view name;
};

template <class E, std::size_t N>
struct EnumTable {
    std::string_view type_name;  // the enumeration's name in messages ("WatermarkAnchor")
    std::array<EnumEntry<E>, N> entries;
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> make_enum_table(std::string_view type_name, const EnumEntry<E> (&entries)[N]) {
    EnumTable<E, N> t{type_name, {}};
    for (std::size_t k = 0; k < N; ++k) t.entries[k] = entries[k];
    return t;
}

template <class E>
concept TabledEnum = std::is_enum_v<E> && requires(E e) { tarnwick_enum(e); };

template <TabledEnum E>
constexpr const auto& enum_table() {
    return tarnwick_enum(E{});
}

// The variant's name; "" for a value outside the table.
template <TabledEnum E>
constexpr std::string_view enum_name(E value) {
    for (const auto& e : enum_table<E>().entries)
        if (e.value == value) return e.name;
    return {};
}

template <TabledEnum E>
constexpr std::optional<E> parse_enum(std::string_view name) {
    for (const auto& e : enum_table<E>().entries)
        if (e.name == name) return e.value;
    return std::nullopt;
}

template <TabledEnum E>
std::vector<std::string> enum_names() {
    std::vector<std::string> out;
    for (const auto& e : enum_table<E>().entries) out.emplace_back(e.name);
    return out;
}

template <TabledEnum E>
std::vector<E> enum_values() {
    std::vector<E> out;
    for (const auto& e : enum_table<E>().entries) out.push_back(e.value);
    return out;
}

// The names in table order joined by `separator`; `last` (when given) stands before the
// final name instead ("a, b, or c").
template <TabledEnum E>
std::string join_enum_names(std::string_view separator, std::string_view last = {}) {
    std::string out;
    const auto& entries = enum_table<E>().entries;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) out += (k + 1 == entries.size() && !last.empty()) ? last : separator;
        out += entries[k].name;
    }
    return out;
}

}  // namespace tarnwick
