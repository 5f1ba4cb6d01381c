/*
 * Hashes bytes with 32-bit MurmurHash3, in one call or in pieces, and builds the file fingerprint
 * on it. File data passes through FingerprintStream, which cuts out white space, into
 * Murmur3Stream, which gathers 4-byte blocks across calls. Both forms share mix_block(),
 * scramble() and final_mix(), so the same bytes and seed give the same hash however they are
 * split.
 */
#include "core/crypto/murmur3.hpp"

#include "core/crypto/read_only_file.hpp"

#include <bit>
#include <vector>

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

std::uint32_t mix_block(std::uint32_t h, std::uint32_t k) {
  h ^= scramble(k);
  h = std::rotl(h, 13);
  return h * 5 + 0xe6546b64;
}

// Put together byte by byte, so the result does not depend on the CPU's byte order or on
// alignment: 01 02 03 04 gives 0x04030201.
std::uint32_t read_block(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool is_fingerprint_white_space(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

constexpr std::size_t kFingerprintReadSize = 64 * 1024;

}  // namespace

std::uint32_t murmur3_32(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  std::uint32_t h = seed;
  // Rounds down to whole blocks: 7 bytes give 4, which leaves bytes 4 to 6 for the tail switch,
  // entered at case 3.
  const std::size_t block_bytes = bytes.size() / 4 * 4;
  for (std::size_t i = 0; i < block_bytes; i += 4) h = mix_block(h, read_block(&bytes[i]));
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

void Murmur3Stream::update(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Completes a block left open by an earlier call. After a piece of 3 bytes, a piece of 6 gives
  // its first byte here, the next four to the block loop and the last one to pending_.
  while (pending_count_ != 0 && i < bytes.size()) {
    pending_ |= std::uint32_t{bytes[i++]} << (8 * pending_count_);
    if (++pending_count_ == 4) {
      hash_ = mix_block(hash_, pending_);
      pending_ = 0;
      pending_count_ = 0;
    }
  }
  for (; i + 4 <= bytes.size(); i += 4) hash_ = mix_block(hash_, read_block(&bytes[i]));
  // Here either pending_count_ is 0 or no bytes are left, so at most three bytes are stored and
  // the shift stays below 24.
  for (; i < bytes.size(); ++i) pending_ |= std::uint32_t{bytes[i]} << (8 * pending_count_++);
}

std::uint32_t Murmur3Stream::finish() const {
  // Works on a copy of the state, so finish() can be repeated and more pieces may follow.
  std::uint32_t h = hash_;
  if (pending_count_ != 0) h ^= scramble(pending_);
  // The published algorithm mixes in the length modulo 2^32.
  h ^= static_cast<std::uint32_t>(length_);
  return final_mix(h);
}

void FingerprintStream::update(std::span<const std::uint8_t> bytes) {
  // Runs between white space go to the hash whole, so its block loop does the work.
  const std::uint8_t* run = bytes.data();
  const std::uint8_t* const end = bytes.data() + bytes.size();
  for (const std::uint8_t* at = run; at != end; ++at) {
    if (!is_fingerprint_white_space(*at)) continue;
    // For "ab cd" the hash gets "ab", then "cd", and counts 4 bytes. A run cut off by the end of a
    // piece simply goes on in the next call, as the hash keeps its unfinished block.
    if (at != run) murmur_.update({run, at});
    run = at + 1;
  }
  if (run != end) murmur_.update({run, end});
}

std::expected<std::uint32_t, std::error_code> file_fingerprint_murmur3(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> buffer(kFingerprintReadSize);
  FingerprintStream fingerprint;
  while (true) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fingerprint.finish();
    fingerprint.update(std::span(buffer.data(), *got));
  }
}

}  // namespace dravik::core::crypto
