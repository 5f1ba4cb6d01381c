/*
 * Decides whether an image is small enough to decode: one check compares width and height with the
 * limits, the other the decoded byte count with the memory budget. Both return an error for the
 * caller to pass on, or nothing when the image fits.
 */
#include "core/image/raster.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace dravik::core::image {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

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

std::optional<DecodeError> check_decoded_size(std::uint64_t width, std::uint64_t height, unsigned channels,
                                              unsigned bytes_per_sample, DecodeLimits limits) {
  const std::uint64_t per_pixel = std::uint64_t{channels} * bytes_per_sample;
  // A product that would overflow becomes UINT64_MAX, so huge dimensions cannot wrap round to a
  // small size and pass. Testing height for 0 first avoids a division by zero.
  const std::uint64_t pixels = height == 0 || width <= UINT64_MAX / height ? width * height : UINT64_MAX;
  const std::uint64_t bytes = per_pixel == 0 || pixels <= UINT64_MAX / per_pixel ? pixels * per_pixel : UINT64_MAX;
  if (bytes <= limits.max_decoded_bytes) return std::nullopt;
  // Rounds up, so an image one byte over a 64 MiB limit is reported as needing 65 MiB, not 64.
  const auto whole_mib = [](std::uint64_t n) { return (n + kMiB - 1) / kMiB; };
  return DecodeError{DecodeError::Kind::TooLarge,
                     fmt::format("Image is too large to process: {}\u00d7{} needs {} MiB, the limit is {} MiB", width,
                                 height, whole_mib(bytes), limits.max_decoded_bytes / kMiB)};
}

}  // namespace dravik::core::image
