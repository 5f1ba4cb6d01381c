#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// zlib window bits for each wrapper the world files use.
inline constexpr int kInflateZlibWindowBits = 15;
inline constexpr int kInflateGzipWindowBits = 15 + 16;  // plus 16: only a gzip wrapper is accepted

// The next compressed bytes of a stream (at most 4 GiB - 1 at a time, zlib's
// counter): an empty span at its end, or the failure's text.
using InflateInput = std::expected<std::span<const std::uint8_t>, std::string>;

// Inflates one stream pulled from `next`, refusing more than `cap` bytes out
// (TooLarge with `cap`). The output grows with what actually inflates, so a
// bomb costs at most the cap; bytes after the stream's end are ignored.
// A truncated or corrupt stream, or a failing read, is Decompress.
std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(const std::function<InflateInput()>& next,
                                                                  int window_bits, std::size_t cap);

// The same over bytes already in memory. A stream that passes 4 MiB is
// measured to its end first and then kept in one allocation of its length,
// so a bomb costs a small buffer, never its cap.
std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(std::span<const std::uint8_t> packed,
                                                                  int window_bits, std::size_t cap);

// The same over an open file read to its end (EINTR retried), measured
// first in the same way when it can seek back.
std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped_fd(int fd, int window_bits, std::size_t cap);

}  // namespace dravik::core::world
