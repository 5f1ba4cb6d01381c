#pragma once

#include <string>
#include <string_view>

namespace dravik::core::text {

// Full Unicode lower-casing of UTF-8 text with the root locale's rules (so "İ" becomes "i̇" and
// "ẞ" becomes "ß", independent of the process locale). Ill-formed bytes are copied unchanged.
std::string to_lower(std::string_view utf8);

// Lowers only the ASCII capitals A-Z; every other byte is kept.
std::string ascii_lower(std::string_view text);
char ascii_lower(char c);

// Equal once ASCII capitals are lowered on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace dravik::core::text
