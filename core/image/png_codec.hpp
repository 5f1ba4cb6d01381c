#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// Decodes a PNG, refusing dimensions past `limits` before decoding.
std::expected<Raster, DecodeError> decode_png(std::string_view bytes, DecodeLimits limits = {});

// How hard the encoder works: Default is libpng's own choice (small files),
// Fast no row filter and the fastest zlib level, for images made per request.
enum class PngCompression { Default, Fast };

// A standard, non-interlaced PNG of the raster at its own channel count and
// bit depth. Error: libpng's sentence.
std::expected<std::string, std::string> encode_png(const Raster& raster,
                                                   PngCompression compression = PngCompression::Default);

}  // namespace dravik::core::image
