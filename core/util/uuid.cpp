/*
 * Makes and checks random UUID text. Both functions share one length, and the checker accepts just
 * the lower-case form the maker writes.
 */
#include "core/util/uuid.hpp"

#include <uuid/uuid.h>

namespace dravik::core::util {
namespace {

constexpr std::size_t kUuidTextLength = 36;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // The extra char holds the terminating NUL that uuid_unparse_lower writes; the returned string
  // leaves it out.
  char text[kUuidTextLength + 1];
  uuid_unparse_lower(id, text);
  return std::string(text, kUuidTextLength);
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != kUuidTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  // The version, then the variant of RFC 4122.
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace dravik::core::util
