#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::paths {

// Checks a relative path typed by a user or sent by a client and returns it cleaned: its ordinary
// components joined by single "/" (no leading, trailing or doubled "/", no "." components). The
// empty text, and a text of only "." and "/" components, give "" (the caller's folder itself).
// A backslash is an ordinary character. Errors, decided by the first refused component:
//   "Path contains null byte" (checked before anything else),
//   "Absolute paths and drive prefixes forbidden" (text starting with "/"),
//   "Parent directory traversal '..' forbidden",
//   "Path contains forbidden stream separator ':'".
std::expected<std::string, std::string> validate_relative_path(std::string_view text);

}  // namespace dravik::core::paths
