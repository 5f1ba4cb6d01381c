#pragma once

#include <expected>
#include <string_view>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// Decodes a WebP image, refusing dimensions past `limits` before decoding.
std::expected<Raster, DecodeError> decode_webp(std::string_view bytes, DecodeLimits limits = {});

}  // namespace dravik::core::image
