#pragma once

#include <cstdint>
#include <string>

namespace dravik::core::text {

// A byte shown in error messages as the Latin-1 character of the same value, in single quotes,
// with escapes for the unprintable ones: 'g', '\n', '\'', '\\', '\0', '\u{7f}', 'é'.
std::string quoted_char(std::uint8_t byte);

}  // namespace dravik::core::text
