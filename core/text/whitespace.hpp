#pragma once

#include <string>
#include <string_view>

namespace dravik::core::text {

// Trimming by the Unicode White_Space property (space, tabs, line breaks, NBSP, U+2000..U+200A,
// U+2028, U+2029, U+3000, ...) on UTF-8 text. Ill-formed bytes are never white space, so they stay.
std::string trim(std::string_view utf8);
std::string trim_start(std::string_view utf8);
std::string trim_end(std::string_view utf8);

}  // namespace dravik::core::text
