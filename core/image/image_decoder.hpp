#pragma once

#include <expected>
#include <string_view>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// Decodes a PNG, JPEG or WebP image, the format chosen from the content.
// The dimensions are read from the header and refused past `limits` before
// decoding. PNG keeps its bit depth (palettes and grey below 8 bits widen to
// 8, transparency chunks become an alpha channel); JPEG gives grey or RGB;
// WebP gives RGB or RGBA.
std::expected<Raster, DecodeError> decode_image(std::string_view bytes, DecodeLimits limits = {});

}  // namespace dravik::core::image
