#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/confined_path.hpp"

namespace dravik::core::fs {

// Every temporary file the panel writes is named ".tmp." and a random UUID
// (version 4), wherever it is: in a server folder the game and the user
// write too, and only a name nobody makes by chance proves a file the
// panel's. The file routes refuse and hide every ".tmp." name.
inline constexpr std::string_view kTempPrefix = ".tmp.";

// A fresh name of that shape.
std::string new_temporary_name();

// Whether `name` has exactly that shape: what a kill between writing a file
// and renaming it into place leaves behind, never read back.
bool is_temporary_name(std::string_view name);

// A file made for writing under a fresh temporary name in `folder` (never
// through a link at that name), readable by this user alone.
struct NewTemporary {
  OwnedFd fd;
  std::filesystem::path path;
};
std::expected<NewTemporary, std::error_code> create_temporary(const std::filesystem::path& folder);

}  // namespace dravik::core::fs
