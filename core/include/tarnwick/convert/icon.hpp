#pragma once
// Icon files: one square image per requested size, each in its own .ico file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick {

enum class IconTransparency { Preserve, FlattenWhite, FlattenBlack };
inline constexpr auto kIconTransparencyTable = make_enum_table<IconTransparency>(
    "IconTransparency", {{IconTransparency::Preserve, "Preserve"},
                         {IconTransparency::FlattenWhite, "FlattenWhite"},
                         {IconTransparency::FlattenBlack, "FlattenBlack"}});
constexpr const auto& tarnwick_enum(IconTransparency) { return kIconTransparencyTable; }

// "preserve" | "white"/"flatten-white"/"flatten_white" | "black"/... (case-insensitive).
Result<IconTransparency> parse_icon_transparency_mode(std::string_view text);

// "<stem>_<s>x<s>.ico" beside output_path ("icon" when the stem is empty or not UTF-8).
std::filesystem::path icon_output_path(const std::filesystem::path& output_path, uint32_t size);

// Writes icon_output_path(output_path, s) for each size, in order. Once `cancel` is raised it
// stops with "Cancelled" before writing any file.
Result<std::vector<std::filesystem::path>> generate_icons(const std::filesystem::path& input_path,
                                                          const std::filesystem::path& output_path,
                                                          const std::vector<uint32_t>& sizes,
                                                          IconTransparency transparency,
                                                          const CancelToken* cancel = nullptr);

// Composites onto an opaque colour, rounding; returns opaque 8-bit RGBA.
img::Image fill_icon_background(img::Image image, const std::array<uint8_t, 4>& background);

}  // namespace tarnwick
