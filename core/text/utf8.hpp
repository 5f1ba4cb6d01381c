#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::core::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each ill-formed sequence by one U+FFFD. A sequence is the
// maximal subpart of a well-formed one (Unicode's recommended practice, as browsers do): a
// truncated "\xF0\x90\x80" is one U+FFFD, "\xC0\x80" is two, the surrogate "\xED\xA0\x80" three.
std::string from_utf8_lossy(std::string_view bytes);

// The longest start of `text` of at most `limit` bytes that does not end
// inside a character (cut before a continuation byte).
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace dravik::core::text
