#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dravik::server::config {

// Creates the data directory when it is missing: parents as usual, the folder
// itself with mode 0700 because it holds key files and accounts. An existing
// folder is left as it is. Error: "Could not create folder <path>: <reason>".
std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder);

// Creates `folder` and its missing parents with the usual mode (0777 before
// the umask). Same error wording.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

}  // namespace dravik::server::config
