#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dravik::core::text {

// Names as a sentence lists them: "a", "a and b", "a, b and c"; past the
// first `named`, the rest are counted instead: "a, b, c and 2 more".
std::string name_list(const std::vector<std::string>& names, std::size_t named = 3);

}  // namespace dravik::core::text
