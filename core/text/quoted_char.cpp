#include "core/text/quoted_char.hpp"

#include <fmt/format.h>

#include <string_view>

namespace dravik::core::text {
namespace {

// Control characters, DEL..NBSP and the soft hyphen are not printable; they are shown escaped.
bool is_printable_latin1(unsigned code) {
  return code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0xA0) && code != 0xAD;
}

}  // namespace

std::string quoted_char(std::uint8_t byte) {
  switch (byte) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (!is_printable_latin1(byte)) return fmt::format("'\\u{{{:x}}}'", byte);
  if (byte < 0x80) return fmt::format("'{}'", static_cast<char>(byte));
  // U+00A1..U+00FF in UTF-8: two bytes.
  const char utf8[] = {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
  return fmt::format("'{}'", std::string_view(utf8, sizeof utf8));
}

}  // namespace dravik::core::text
