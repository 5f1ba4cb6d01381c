/*
 * Converts between bytes and base64 text in either alphabet. Encoding takes three bytes at a time
 * and treats the last one or two separately. Both decoders map characters to 6-bit values and feed
 * them to a BitCollector, which appends finished bytes to the output. The strict decoder checks
 * characters, then padding, then leftover bits, while the lenient one does everything in a single
 * pass.
 */
#include "core/text/base64.hpp"

#include "core/text/quoted_char.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace dravik::core::text {
namespace {

constexpr std::string_view kStandardDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
// Tab, line feed, form feed, carriage return and space; a vertical tab is
// not white space in a key file.
constexpr std::string_view kSkippedWhiteSpace = " \t\n\r\f";

constexpr std::string_view kInvalidLength = "Invalid base64 length";
constexpr std::string_view kInvalidPadding = "Invalid base64 padding";
constexpr std::string_view kUnexpectedPadding = "Unexpected base64 padding";
constexpr std::string_view kTrailingBits = "Non-zero trailing bits in base64 text";

constexpr int kNotInAlphabet = -1;

std::string_view digits_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::standard ? kStandardDigits : kUrlSafeDigits;
}

// A digit's index in its alphabet is its value, so the order of the digit strings matters.
int sextet_value(char c, Base64Alphabet alphabet) {
  const std::size_t found = digits_of(alphabet).find(c);
  return found == std::string_view::npos ? kNotInAlphabet : static_cast<int>(found);
}

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

std::unexpected<std::string> invalid_character(std::string_view text, std::size_t position) {
  return std::unexpected(fmt::format("Invalid base64 character {} at position {}",
                                     quoted_char(static_cast<std::uint8_t>(text[position])), position));
}

// Collects 6-bit values and hands out whole bytes as soon as 8 bits are available.
class BitCollector {
 public:
  // For "TQ", 19 leaves 6 bits waiting; 16 makes 12 bits, 19 * 64 + 16 = 1232. The top 8 give 1232
  // >> 4 = 77 ("M"), and the low 4, all zero, stay. Clearing the bits handed out keeps bits_ below
  // 2^count_, so it never holds more than 12 bits and leftover() sees only unused ones.
  void push(int sextet, std::vector<std::uint8_t>& out) {
    bits_ = (bits_ << 6) | static_cast<std::uint32_t>(sextet);
    count_ += 6;
    if (count_ >= 8) {
      count_ -= 8;
      out.push_back(static_cast<std::uint8_t>(bits_ >> count_));
      bits_ &= (1u << count_) - 1;
    }
  }
  // The bits that do not make up a whole byte yet.
  std::uint32_t leftover() const { return bits_; }

 private:
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// Splits off the trailing "=" run; refuses "=" anywhere else or more than two of them.
std::expected<std::string_view, std::string> strip_padding(std::string_view text, Base64Padding padding) {
  const std::size_t data_end = text.find_last_not_of(kPad) + 1;  // npos + 1 == 0 for all-pad text
  const std::size_t pads = text.size() - data_end;
  const std::string_view data = text.substr(0, data_end);
  if (padding == Base64Padding::unpadded) {
    if (pads > 0 || data.find(kPad) != std::string_view::npos) return failure(kUnexpectedPadding);
    // One character over a multiple of 4 carries just 6 bits, too few for a byte.
    if (data.size() % 4 == 1) return failure(kInvalidLength);
    return data;
  }
  if (text.size() % 4 != 0) return failure(kInvalidLength);
  if (data.find(kPad) != std::string_view::npos) return failure(kInvalidPadding);
  // Reached by text such as "A===", whose total length is a multiple of 4.
  if (data.size() % 4 == 1) return failure(kInvalidLength);
  // Two data characters over need 2 pads, three need 1 and none need 0; the outer % 4 turns the 4
  // of the last case into 0. "AAAA====" fails here.
  if (pads != (4 - data.size() % 4) % 4) return failure(kInvalidPadding);
  return data;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view digits = digits_of(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    // Shifts of 18, 12, 6 and 0 take the four digits from the highest bits down.
    for (int shift = 18; shift >= 0; shift -= 6) out += digits[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero, which is why the strict decoder can demand zero trailing
  // bits. One byte gives two digits and two pads, two bytes give three and one: "M" becomes
  // "TQ==".
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out += digits[(group >> 18) & 0x3F];
  out += digits[(group >> 12) & 0x3F];
  if (rest == 2) out += digits[(group >> 6) & 0x3F];
  if (padding == Base64Padding::padded) out.append(3 - rest, kPad);
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet,
                       padding);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                                    Base64Padding padding) {
  // A stray character is the most useful thing to report, so it is looked for first.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "=" is let through here, since strip_padding judges whether its place and number are right.
    if (text[i] != kPad && sextet_value(text[i], alphabet) == kNotInAlphabet) return invalid_character(text, i);
  }
  auto data = strip_padding(text, padding);
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<std::uint8_t> out;
  out.reserve(data->size() * 3 / 4);
  BitCollector collector;
  // The scan above and strip_padding leave only alphabet characters, so kNotInAlphabet cannot
  // reach the collector.
  for (char c : *data) collector.push(sextet_value(c, alphabet), out);
  // Canonical text leaves only zero bits behind (4 after "xx", 2 after "xxx").
  if (collector.leftover() != 0) return failure(kTrailingBits);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_lenient(std::string_view text,
                                                                            Base64Alphabet alphabet) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  BitCollector collector;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Ends the loop before later characters are examined, so even invalid ones after "=" cause no
    // error.
    if (c == kPad) break;
    if (kSkippedWhiteSpace.find(c) != std::string_view::npos) continue;
    const int sextet = sextet_value(c, alphabet);
    if (sextet == kNotInAlphabet) return invalid_character(text, i);
    collector.push(sextet, out);
  }
  return out;
}

}  // namespace dravik::core::text
