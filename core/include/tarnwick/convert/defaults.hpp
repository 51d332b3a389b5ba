#pragma once
// Settings of the steps around a conversion when nobody asks for others. The request of one
// file, the batch command line, saved jobs, the user's settings and the desktop's batch items
// all start from these, so that a new route cannot drift from the others.

#include <cstdint>

namespace tarnwick {

inline constexpr std::uint8_t kDefaultUpscaleFactor = 2;
inline constexpr float kDefaultBackgroundBlurStrength = 10.0f;  // sigma
inline constexpr float kDefaultPrivacyBlurStrength = 10.0f;     // sigma
// The box of the thumbnails a batch makes of its outputs.
inline constexpr std::uint32_t kDefaultBatchThumbnailSize = 400;

}  // namespace tarnwick
