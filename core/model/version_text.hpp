#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::core::model {

// Game and loader versions end up in file names and download URLs, so they
// are 1-64 characters of ASCII letters, digits, '.', '-', '_' and '+'.
inline constexpr std::size_t kMaxVersionLength = 64;
bool is_version_text(std::string_view text);

}  // namespace dravik::core::model
