#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// The game shows a server's icon at exactly this size.
inline constexpr std::uint32_t kServerIconSize = 64;

// The game's server-icon.png made from an uploaded icon (PNG, JPEG or WebP):
// decoded, resampled to 64 × 64 with Lanczos3 regardless of aspect, encoded
// as PNG with the decoded channels and bit depth.
std::expected<std::string, DecodeError> make_server_icon(std::string_view bytes, DecodeLimits limits = {});

}  // namespace dravik::core::image
