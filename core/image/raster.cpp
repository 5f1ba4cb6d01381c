#include "core/image/raster.hpp"

#include <fmt/format.h>

namespace dravik::core::image {

std::optional<DecodeError> check_dimensions(std::uint64_t width, std::uint64_t height, DecodeLimits limits) {
  if (width == 0 || height == 0) {
    return DecodeError{DecodeError::Kind::Unreadable, "The image has no pixels."};
  }
  if (width > limits.max_width || height > limits.max_height) {
    return DecodeError{DecodeError::Kind::TooLarge,
                       fmt::format("Image of {}x{} pixels exceeds the maximum of {}x{}.", width, height,
                                   limits.max_width, limits.max_height)};
  }
  return std::nullopt;
}

}  // namespace dravik::core::image
