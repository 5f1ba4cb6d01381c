#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace dravik::core::crypto {

// The seed every fingerprint uses.
inline constexpr std::uint32_t kFingerprintSeed = 1;

// MurmurHash3, x86 32-bit variant, as published: 4-byte blocks read little-endian, the 1-3 byte
// tail folded in, the length mixed in before the final avalanche.
std::uint32_t murmur3_32(std::span<const std::uint8_t> bytes, std::uint32_t seed);
std::uint32_t murmur3_32(std::string_view bytes, std::uint32_t seed);

// murmur3_32 fed in pieces: finish() gives murmur3_32 of all pieces joined, so a file is hashed
// through one small buffer.
class Murmur3Stream {
 public:
  explicit Murmur3Stream(std::uint32_t seed) : hash_(seed) {}
  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t finish() const;

 private:
  std::uint32_t hash_;
  std::uint32_t pending_ = 0;  // up to three bytes of an unfinished block, little-endian
  unsigned pending_count_ = 0;
  std::uint64_t length_ = 0;
};

// The file fingerprint fed in pieces: murmur3_32 with seed 1 of the bytes after removing every
// tab, line feed, carriage return and space (bytes 9, 10, 13, 32; 11 and 12 stay).
class FingerprintStream {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t finish() const { return murmur_.finish(); }

 private:
  Murmur3Stream murmur_{kFingerprintSeed};
};

// The fingerprint of a file's content, read once through a small buffer; blocks. An empty file, or
// one of white space only, gives 1364076727. Error: the read's error, unchanged.
std::expected<std::uint32_t, std::error_code> file_fingerprint_murmur3(const std::filesystem::path& path);

}  // namespace dravik::core::crypto
