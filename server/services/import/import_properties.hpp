#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace dravik::server::services {

// server.properties as plain key=value lines: trimmed, "#" and "!" lines
// skipped, split at the first "=", later keys win; no escapes. An error when
// the file cannot be read or is not UTF-8 (EILSEQ).
std::expected<std::map<std::string, std::string>, std::error_code> parse_properties_file(
    const std::filesystem::path& path);

}  // namespace dravik::server::services
