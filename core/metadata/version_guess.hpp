#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::metadata {

// A token such as "1.20", "v2.4-beta" or "r3.0": trimmed of anything but
// ASCII letters, digits, "+", "-" and ".", one leading r/R/v/V dropped, then
// at least two dot-separated pieces, the first holding a digit.
bool looks_like_version(std::string_view token);

// A version mentioned in free text: after the first "version" keyword, else
// the first r/v-prefixed version-like word, else the first version-like word.
std::optional<std::string> version_from_text(std::string_view text);

// The last version-like piece of a file name split at " ", "+", "-" and "_"
// (a final ".zip" or ".ZIP" left out first).
std::optional<std::string> version_from_file_name(std::string_view name);

}  // namespace dravik::core::metadata
