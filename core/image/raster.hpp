#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravik::core::image {

// A decoded image: rows top to bottom, pixels left to right, `channels`
// interleaved samples per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA).
// 16-bit samples are stored big-endian, as PNG holds them.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> samples;

  std::size_t bytes_per_sample() const { return bit_depth == 16 ? 2 : 1; }
  std::size_t row_bytes() const { return std::size_t{width} * channels * bytes_per_sample(); }
};

// Why an image could not be decoded.
struct DecodeError {
  enum class Kind {
    Unreadable,  // not an image of the format, or broken
    TooLarge,    // the header names more pixels than allowed; nothing was decoded
  };
  Kind kind = Kind::Unreadable;
  std::string message;
};

// The largest image decoded: the header is checked against these before any
// pixel memory is allocated. The byte budget bounds the decoded samples
// (width × height × channels × bytes per sample), which a small compressed
// file can make large.
struct DecodeLimits {
  std::uint32_t max_width = 4096;
  std::uint32_t max_height = 4096;
  std::uint64_t max_decoded_bytes = 64ULL * 1024 * 1024;
};

}  // namespace dravik::core::image

namespace dravik::core::image {

// The refusal for a header naming width × height beyond `limits` (or no
// pixels at all); nothing when the image may be decoded.
std::optional<DecodeError> check_dimensions(std::uint64_t width, std::uint64_t height, DecodeLimits limits);

// The refusal for decoded samples past the byte budget, e.g. "Image is too
// large to process: 4096×4096 needs 128 MiB, the limit is 64 MiB"; nothing
// when they fit.
std::optional<DecodeError> check_decoded_size(std::uint64_t width, std::uint64_t height, unsigned channels,
                                              unsigned bytes_per_sample, DecodeLimits limits);

}  // namespace dravik::core::image
