#pragma once

#include <expected>
#include <string_view>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// Decodes a JPEG image, refusing dimensions past `limits` before decoding.
std::expected<Raster, DecodeError> decode_jpeg(std::string_view bytes, DecodeLimits limits = {});

}  // namespace dravik::core::image
