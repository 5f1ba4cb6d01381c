#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dravik::server::config {

// The whole content of a small text file that must be UTF-8 (configuration
// and key files). Error: the reason alone ("Is a directory", "stream did not
// contain valid UTF-8"), for the caller to frame.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace dravik::server::config
