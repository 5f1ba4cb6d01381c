#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::text {

// Two lower-case hex digits per byte, most significant nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Accepts upper- and lower-case digits. The length is checked first ("Odd number of digits"),
// then each character in order: "Invalid character 'g' at position 2", the position being the
// byte offset and the character shown as a quoted, escaped character ('\n', '\'', '\u{7f}').
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace dravik::core::text
