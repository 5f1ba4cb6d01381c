#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::text {

// standard: "+/" for values 62 and 63; url_safe: "-_".
enum class Base64Alphabet { standard, url_safe };
// padded: output length a multiple of 4, filled with "="; unpadded: no "=" at all.
enum class Base64Padding { padded, unpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// Strict: accepts exactly what the matching encoder can produce. No white space; padded text
// needs correct padding, unpadded text refuses any "="; unused bits of the last character must
// be zero. Errors: "Invalid base64 character '*' at position 3", "Invalid base64 length",
// "Invalid base64 padding", "Unexpected base64 padding", "Non-zero trailing bits in base64 text".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::padded);

// Lenient, for hand-edited key files: tab, LF, FF, CR and space anywhere are skipped, decoding stops at
// the first "=" (whatever follows is ignored), and bits left over at the end are dropped, however
// many. Only a character outside the alphabet fails ("Invalid base64 character ...").
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_lenient(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace dravik::core::text
