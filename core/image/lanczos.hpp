#pragma once

#include <cstdint>

#include "core/image/raster.hpp"

namespace dravik::core::image {

// Resamples to exactly width × height with a three-lobe Lanczos filter,
// each axis on its own (the aspect ratio is not kept). Channels and bit depth
// stay; a raster already of that size is copied unchanged. When shrinking,
// the filter widens with the scale so every source pixel contributes.
Raster resize_lanczos3(const Raster& source, std::uint32_t width, std::uint32_t height);

// The Lanczos kernel with `lobes` lobes at x: sinc(x) sinc(x / lobes) inside
// (-lobes, lobes), 0 outside.
double lanczos_kernel(double x, int lobes = 3);

}  // namespace dravik::core::image
