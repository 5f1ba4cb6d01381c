#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace dravik::core::archive {

// A canonical Huffman code as Deflate stores it, decoded least significant bit
// first. Short codes resolve with one lookup; longer ones fall back to a walk
// over the per-length counts, which is rare because long codes are rare.
class HuffmanTable {
 public:
  static constexpr int kMaxCodeLength = 15;
  static constexpr std::size_t kMaxSymbols = 288;

  enum class Completeness { Required, SingleCodeAllowed };

  // lengths[symbol] = code length in bits, 0 = symbol unused.
  // Error: over-subscribed or (unless allowed) incomplete code.
  std::expected<void, std::string> build(std::span<const std::uint8_t> lengths, Completeness completeness);

  struct Decoded {
    enum class Kind { Symbol, NeedMoreBits, Invalid } kind;
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;
  };
  // bits: the next input bits, least significant first; available: how many of them are real.
  Decoded decode(std::uint64_t bits, int available) const;

 private:
  static constexpr int kFastBits = 10;
  // Fast entry: symbol << 4 | length; 0 = code longer than kFastBits or no such code.
  std::array<std::uint16_t, 1u << kFastBits> fast_{};
  std::array<std::uint16_t, kMaxCodeLength + 1> count_{};
  std::array<std::uint16_t, kMaxSymbols> sorted_{};

  Decoded decode_slow(std::uint64_t bits, int available) const;
};

}  // namespace dravik::core::archive
