/*
 * Hides a CurseForge API key behind a fixed mask for display and recognises that mask when it
 * comes back as input.
 */
#include "server/web/controllers/settings/curseforge_key_mask.hpp"

#include "core/text/whitespace.hpp"

namespace dravik::server::web::controllers::settings {
namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string mask_curseforge_key(std::string_view configured_key) {
  const std::string key = core::text::trim(configured_key);
  if (key.empty()) return {};
  if (key.size() <= kKeyTailBytes) return std::string(kKeyMask);
  // For "abcdefgh" the start is 4, which gives "****efgh"; a start inside a multi-byte character
  // moves forward to the next one.
  std::size_t start = key.size() - kKeyTailBytes;
  while (start < key.size() && is_continuation_byte(key[start])) ++start;
  return std::string(kKeyMask) + key.substr(start);
}

bool is_masked_key(std::string_view trimmed_key) { return trimmed_key.starts_with(kKeyMask); }

}  // namespace dravik::server::web::controllers::settings
