#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dravik::core::text {

// Names as a sentence lists them: "a", "a and b", "a, b and c". With
// `unnamed` more beyond those, they are counted at the end instead:
// "a, b and 2 more".
std::string name_list(const std::vector<std::string>& names, std::size_t unnamed = 0);

}  // namespace dravik::core::text
