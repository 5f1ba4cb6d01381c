#include "core/crypto/murmur3.hpp"

#include "core/crypto/read_only_file.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>

namespace dravik::core::crypto {
namespace {

constexpr std::uint32_t kC1 = 0xcc9e2d51;
constexpr std::uint32_t kC2 = 0x1b873593;

std::uint32_t scramble(std::uint32_t k) {
  k *= kC1;
  k = std::rotl(k, 15);
  return k * kC2;
}

std::uint32_t final_mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

bool is_fingerprint_white_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::uint32_t murmur3_32(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  std::uint32_t h = seed;
  const std::size_t block_bytes = bytes.size() / 4 * 4;
  for (std::size_t i = 0; i < block_bytes; i += 4) {
    const std::uint32_t k = std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24;
    h ^= scramble(k);
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  std::uint32_t tail = 0;
  switch (bytes.size() & 3) {
    case 3: tail ^= std::uint32_t{bytes[block_bytes + 2]} << 16; [[fallthrough]];
    case 2: tail ^= std::uint32_t{bytes[block_bytes + 1]} << 8; [[fallthrough]];
    case 1:
      tail ^= bytes[block_bytes];
      h ^= scramble(tail);
      break;
    default: break;
  }
  // The published algorithm mixes in the length modulo 2^32.
  h ^= static_cast<std::uint32_t>(bytes.size());
  return final_mix(h);
}

std::uint32_t murmur3_32(std::string_view bytes, std::uint32_t seed) {
  return murmur3_32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), seed);
}

std::expected<std::uint32_t, std::error_code> file_fingerprint_murmur3(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto content = file->read_rest();
  if (!content) return std::unexpected(content.error());
  const auto is_kept = [](char c) { return !is_fingerprint_white_space(c); };
  const auto kept_count = static_cast<std::size_t>(std::count_if(content->begin(), content->end(), is_kept));
  // Without white space the content is hashed as read, saving a copy of the whole file.
  if (kept_count == content->size()) return murmur3_32(*content, kFingerprintSeed);
  std::string kept;
  kept.reserve(kept_count);
  std::copy_if(content->begin(), content->end(), std::back_inserter(kept), is_kept);
  return murmur3_32(kept, kFingerprintSeed);
}

}  // namespace dravik::core::crypto
