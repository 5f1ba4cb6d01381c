#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::text {

// Trimming by the Unicode White_Space property (space, tabs, line breaks, NBSP, U+2000..U+200A,
// U+2028, U+2029, U+3000, ...) on UTF-8 text. Ill-formed bytes are never white space, so they stay.
std::string trim(std::string_view utf8);
// trim's result as a view into `utf8`, for readers that keep no copy.
std::string_view trim_view(std::string_view utf8);
std::string trim_start(std::string_view utf8);
std::string trim_end(std::string_view utf8);

// The non-empty runs between White_Space characters, in order.
std::vector<std::string_view> split_whitespace(std::string_view utf8);
// Whether the code point starting at `at` is White_Space; its byte length goes to `length`.
bool white_space_at(std::string_view utf8, std::size_t at, std::size_t& length);

}  // namespace dravik::core::text
