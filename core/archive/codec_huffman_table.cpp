/*
 * Builds canonical Huffman tables from code lengths and decodes symbols with them. build checks
 * the lengths, sorts the symbols by code length and then fills a lookup table for the short codes;
 * decode tries that table first and leaves the rest to decode_slow, which needs just the counts
 * and the sorted symbols.
 */
#include "core/archive/codec_huffman_table.hpp"

namespace dravik::core::archive {
namespace {

// Canonical codes are numbered from their top bit, but input arrives lowest bit first, so table
// slots need the mirrored code: 110 (6) becomes 011 (3).
std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1u);
    code >>= 1;
  }
  return reversed;
}

}  // namespace

// A failed build has already overwritten count_ while fast_ still holds the previous code, so
// decode only after success.
std::expected<void, std::string> HuffmanTable::build(std::span<const std::uint8_t> lengths, Completeness completeness) {
  if (lengths.size() > kMaxSymbols) return std::unexpected("too many Huffman symbols");
  count_.fill(0);
  for (std::uint8_t length : lengths) {
    if (length > kMaxCodeLength) return std::unexpected("Huffman code length out of range");
    ++count_[length];
  }
  count_[0] = 0;

  // Every code length level offers twice the codes left over by the previous one.
  int left = 1;
  int max_length = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    // For lengths {2,1,3,3}, left goes 1, 1, 0 over lengths 1 to 3: a complete code. A negative
    // value means more codes than that length can hold.
    left = left * 2 - count_[length];
    if (left < 0) return std::unexpected("over-subscribed Huffman code");
    if (count_[length] != 0) max_length = length;
  }
  // An unused table (no codes) is fine until a symbol is read from it; a lone
  // one-bit code is how encoders express a single distance.
  const bool empty = max_length == 0;
  const bool single_code = max_length == 1 && count_[1] == 1;
  if (left > 0 && !empty && !(completeness == Completeness::SingleCodeAllowed && single_code)) {
    return std::unexpected("incomplete Huffman code");
  }

  std::array<std::uint16_t, kMaxCodeLength + 2> offset{};
  // Gives the first position of each length in sorted_. The lengths {2,1,3,3} start at 0, 1 and 2,
  // so sorted_ becomes {1,0,2,3}; symbols of equal length stay in ascending order, as canonical
  // codes require.
  for (int length = 1; length <= kMaxCodeLength; ++length) offset[length + 1] = offset[length] + count_[length];
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) sorted_[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
  }

  fast_.fill(0);
  std::uint32_t code = 0;
  std::size_t index = 0;
  for (int length = 1; length <= kFastBits; ++length) {
    for (int n = 0; n < count_[length]; ++n, ++code, ++index) {
      const auto entry = static_cast<std::uint16_t>(sorted_[index] << 4 | length);
      // The bits above a short code belong to whatever follows, so each of their values gets the
      // same entry: a 3-bit code with slot 3 also fills 11, 19 and so on, 128 slots in total.
      for (std::uint32_t slot = reverse_bits(code, length); slot < fast_.size(); slot += 1u << length)
        fast_[slot] = entry;
    }
    code <<= 1;
  }
  return {};
}

HuffmanTable::Decoded HuffmanTable::decode(std::uint64_t bits, int available) const {
  const std::uint16_t entry = fast_[bits & (fast_.size() - 1)];
  if (entry == 0) return decode_slow(bits, available);
  const auto length = static_cast<std::uint8_t>(entry & 15u);
  // The match may rest on bits that are not real input yet, so the length is checked before the
  // symbol is returned.
  if (length > available) return {Decoded::Kind::NeedMoreBits};
  return {Decoded::Kind::Symbol, static_cast<std::uint16_t>(entry >> 4), length};
}

HuffmanTable::Decoded HuffmanTable::decode_slow(std::uint64_t bits, int available) const {
  // Canonical walk: codes of one length are consecutive, starting at `first`.
  int code = 0;
  int first = 0;
  int index = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    if (length > available) return {Decoded::Kind::NeedMoreBits};
    code |= static_cast<int>(bits & 1u);
    bits >>= 1;
    const int count = count_[length];
    // With the lengths {2,1,3,3}, input bits 1 then 0 miss at length 1, which moves first to 2 and
    // index to 1; at length 2 the code is 2, giving sorted_[1], symbol 0.
    if (code - first < count) {
      return {Decoded::Kind::Symbol, sorted_[index + code - first], static_cast<std::uint8_t>(length)};
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return {Decoded::Kind::Invalid};
}

}  // namespace dravik::core::archive
