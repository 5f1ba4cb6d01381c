/*
 * Converts bytes to hex text and back, two digits per byte. Decoding builds its output as it goes,
 * but the first bad character discards it and returns only the message.
 */
#include "core/text/hex.hpp"

#include "core/text/quoted_char.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace dravik::core::text {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kOddLengthMessage = "Odd number of digits";
constexpr int kNotHex = -1;

// Letters continue after 9, so "a" and "A" are both 10 and "f" is 15.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kNotHex;
}

std::string invalid_character(std::string_view text, std::size_t position) {
  return fmt::format("Invalid character {} at position {}", quoted_char(static_cast<std::uint8_t>(text[position])),
                     position);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The byte 0xAF gives index 10, "a", then index 15, "f".
    out += kLowerDigits[byte >> 4];
    out += kLowerDigits[byte & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  // An even length also guarantees that text[i + 1] below exists.
  if (text.size() % 2 != 0) return std::unexpected(std::string(kOddLengthMessage));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    // Checked before the low digit is read, so the leftmost bad character is the one reported.
    if (high == kNotHex) return std::unexpected(invalid_character(text, i));
    const int low = digit_value(text[i + 1]);
    if (low == kNotHex) return std::unexpected(invalid_character(text, i + 1));
    // "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace dravik::core::text
