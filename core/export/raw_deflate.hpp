#pragma once

// Raw DEFLATE streams (RFC 1951: no zlib or gzip wrapper) through zlib.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace dravik::core::export_ {

// Error: zlib's message.
std::expected<std::string, std::string> raw_deflate(std::string_view bytes, int level);

enum class InflateFailure { corrupt, too_large };

// Inflates until the stream's end block; trailing bytes are ignored. The
// output is streamed and never grows past `limit` bytes: a stream that
// would is `too_large`. A stream that is damaged or ends early is `corrupt`.
std::expected<std::string, InflateFailure> raw_inflate(std::span<const std::uint8_t> bytes, std::size_t limit);

}  // namespace dravik::core::export_
