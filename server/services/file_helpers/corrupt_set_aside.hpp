#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace dravik::server::services {

// Moves an unusable file out of the way so the user can still recover it:
// "bom.json" becomes "bom.json.corrupt-20261214T083457Z" (a "-1", "-2", ...
// suffix when that name is taken). Never replaces an existing file. Gives the
// new path; error: a sentence naming both files (by name only: it may reach
// a client) and the system's reason.
std::expected<std::filesystem::path, std::string> set_aside_corrupt_file(const std::filesystem::path& path,
                                                                         std::chrono::system_clock::time_point now);

}  // namespace dravik::server::services
