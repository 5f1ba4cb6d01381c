/*
 * Reads numeric limits from environment variables, using the caller's fallback for an unset
 * variable or a text that fails the parse. The text passes through trim_utf8(), loses one optional
 * plus sign, and must then be digits throughout before it is converted.
 */
#include "core/archive/env_limit.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace dravik::core::archive {

namespace {

// Checks the text is well-formed UTF-8 and narrows it to what lies between
// leading and trailing Unicode white space.
std::optional<std::string_view> trim_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t first = -1;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character and makes c negative when the bytes are ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
    if (u_isUWhiteSpace(c)) continue;
    if (first < 0) first = start;
    // i is already past the character, so end is exclusive. Inner space stays: " 1 2 " gives first
    // 1 and end 4, and the digit check then rejects "1 2".
    end = i;
  }
  if (first < 0) return std::string_view{};
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

}  // namespace

std::optional<std::uint64_t> parse_limit_value(std::string_view text) {
  // ICU's macro indexes with 32-bit signed integers, so a longer text would overflow the cast in
  // trim_utf8().
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  auto trimmed = trim_utf8(text);
  if (!trimmed) return std::nullopt;
  std::string_view digits = *trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow lands here: 18446744073709551616 is one above the 64-bit maximum and gives none, not
  // a wrapped value.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t env_limit_u64(const char* variable, std::uint64_t fallback) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return fallback;
  return parse_limit_value(raw).value_or(fallback);
}

std::size_t env_limit_usize(const char* variable, std::size_t fallback) {
  const std::uint64_t value = env_limit_u64(variable, fallback);
  // Matters where size_t is narrower than 64 bits: the fallback is used instead of a truncated
  // value.
  if (value > std::numeric_limits<std::size_t>::max()) return fallback;
  return static_cast<std::size_t>(value);
}

}  // namespace dravik::core::archive
