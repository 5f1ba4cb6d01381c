#pragma once

#include <expected>
#include <string>
#include <vector>

namespace dravik::core::fs {

// The names in the open folder `dir_fd`, without "." and "..", or the
// system's error number. The descriptor stays open and where it was.
std::expected<std::vector<std::string>, int> entry_names(int dir_fd);

}  // namespace dravik::core::fs
