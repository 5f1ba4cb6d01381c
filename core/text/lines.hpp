#pragma once

#include <string_view>
#include <vector>

namespace dravik::core::text {

// The lines of `text` split at "\n", each without a "\r" that ends it; a
// final "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace dravik::core::text
