/*
 * Encodes byte by byte, so a UTF-8 character of two bytes becomes two %XX groups.
 */
#include "core/api/form_urlencode.hpp"

namespace dravik::core::api {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  std::string out;
  // Room for the worst case, three characters for each byte.
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    // Unsigned, so that 0xE9 indexes digits 14 and 9 and gives %E9; a signed char could give a
    // negative index.
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace dravik::core::api
