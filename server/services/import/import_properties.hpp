#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::server::services {

// A server.properties is a few KiB; a larger file in an upload is refused.
inline constexpr std::size_t kMaxPropertiesFileBytes = 4U << 20;

// server.properties as plain key=value lines: trimmed, "#" and "!" lines
// skipped, split at the first "=", later keys win; no escapes. An error when
// the file cannot be read or is not UTF-8 (EILSEQ).
std::expected<std::map<std::string, std::string>, std::error_code> parse_properties_file(
    const std::filesystem::path& path);

// The lines of a properties text, by the rules above.
std::map<std::string, std::string> parse_properties_text(std::string_view text);

// A whole regular file of UTF-8 text, up to `cap` bytes. Never waits on a
// FIFO: anything but a regular file is EINVAL, past the cap EFBIG, text
// that is not UTF-8 EILSEQ.
std::expected<std::string, std::error_code> read_utf8_text_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace dravik::server::services
