#pragma once

#include <compare>
#include <string_view>

namespace dravik::core::api::versions {

// Orders loader version numbers: parts split at "." and "-" compare as
// numbers when both are decimal (an optional "+", no overflow), else as
// bytes; when every compared part is equal the longer text is greater
// (so 21.1.9-beta sorts above 21.1.9).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace dravik::core::api::versions
