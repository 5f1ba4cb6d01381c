#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::server::web::controllers::settings {

// What the settings show instead of a configured key, and what a client
// sends back when the user left the key field alone.
inline constexpr std::string_view kKeyMask = "****";
// How many trailing bytes of the key the mask reveals.
inline constexpr std::size_t kKeyTailBytes = 4;

// The configured key for display, trimmed: empty stays empty, a key of up to
// four bytes is "****", a longer one "****" and its last four bytes (fewer
// when that cut would split a UTF-8 character, so the text stays valid).
std::string mask_curseforge_key(std::string_view configured_key);

// True for a trimmed key text that is the mask sent back: at least four
// bytes, the first four "****".
bool is_masked_key(std::string_view trimmed_key);

}  // namespace dravik::server::web::controllers::settings
