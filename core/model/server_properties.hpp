#pragma once

#include <cstddef>
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace dravik::core::model {

// A server.properties file kept line by line, so comments, blank lines,
// spacing and the order of untouched lines survive a change. A key that
// occurs on several lines has an entry per line in `index` and `pairs`; like
// the game (Java's Properties), readers and writers use the LAST occurrence.
struct ServerProperties {
  std::vector<std::string> lines;                            // as read, without line ends
  std::vector<std::pair<std::string, std::size_t>> index;    // (key, line number), file order
  std::vector<std::pair<std::string, std::string>> pairs;    // (key, value), file order

  // The value of the key's last occurrence.
  std::optional<std::string_view> value(std::string_view key) const;

  friend bool operator==(const ServerProperties&, const ServerProperties&) = default;
};

// Splits at "\n" (a "\r" before it goes too; a final line break adds no empty
// line). A line holds a key when, trimmed, it does not start with "#" and has
// an "=" after its first character; key and value are trimmed.
ServerProperties parse_server_properties(std::string_view text);

// A server.properties is a few kilobytes; a larger one is refused unread.
inline constexpr std::size_t kMaxServerPropertiesBytes = 4 * 1024 * 1024;

// The bytes of the file at `path`, whose last component is never followed:
// a missing file gives errc::no_such_file_or_directory, a link ELOOP, a
// folder errc::is_a_directory, a FIFO or device errc::invalid_argument
// (without blocking on it), more than kMaxServerPropertiesBytes
// errc::file_too_large (checked before reading and while reading).
std::expected<std::string, std::error_code> read_server_properties_bytes(const std::filesystem::path& path);

// Reads a whole file as read_server_properties_bytes does; a missing file gives errc::no_such_file_or_directory
// (callers creating the file start from an empty ServerProperties), bytes
// that are not UTF-8 errc::illegal_byte_sequence; a link in place of the
// file, or anything but a regular file, is refused.
std::expected<ServerProperties, std::error_code> read_server_properties(const std::filesystem::path& path);

// Keys must be [A-Za-z0-9._-]+; values must hold no CR or LF and must not end
// in an unescaped backslash (the game would join the next line to it).
// The error is an English sentence.
std::expected<void, std::string> validate_property_key(std::string_view key);
std::expected<void, std::string> validate_property_value(std::string_view value);
// Both of the above, and no malformed "\uXXXX" escape in the value (Java's
// loader would refuse the whole file); this error names the key.
std::expected<void, std::string> validate_property_entry(std::string_view key, std::string_view value);

// Keys the game reads as whole numbers; it silently ignores any other text
// in them, so an administrator's typo would never be noticed.
inline constexpr std::array<std::string_view, 3> kNumericPropertyKeys{"max-players", "view-distance",
                                                                      "spawn-protection"};
// Refuses (naming the key) a value of those keys that is not a whole number
// of at most nine digits; empty means the game's default and passes.
std::expected<void, std::string> validate_numeric_property(std::string_view key, std::string_view value);

// Rewrites the line of the key's last occurrence as "key=value" (and that
// pair's value), or appends such a line when the key is absent. Other lines
// with the same key are kept. An entry validate_property_entry refuses
// changes nothing.
std::expected<void, std::string> set_server_property(ServerProperties& properties, std::string_view key,
                                                     std::string_view value);

// The lines joined with "\n", no line break after the last.
std::string join_text_lines(const std::vector<std::string>& lines);
// Replaces the file atomically with join_text_lines(lines).
std::expected<void, std::error_code> write_text_lines(const std::vector<std::string>& lines,
                                                      const std::filesystem::path& path);
std::expected<void, std::error_code> write_server_properties(const ServerProperties& properties,
                                                             const std::filesystem::path& path);

}  // namespace dravik::core::model
