#include "core/model/server_properties.hpp"

#include <sys/types.h>

#include <algorithm>
#include <ranges>

#include "core/fs/atomic_file.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/model/java_properties.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::model {
namespace {

constexpr mode_t kPropertiesFileMode = 0644;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Adds the key and value of `line` to the lists when it holds one.
void index_line(ServerProperties& properties, std::string_view line) {
  const std::string working = text::trim(line);
  if (working.empty() || working.front() == '#') return;
  const auto equals = working.find('=');
  if (equals == std::string::npos || equals == 0) return;
  std::string key = text::trim(std::string_view(working).substr(0, equals));
  std::string value = text::trim(std::string_view(working).substr(equals + 1));
  properties.index.emplace_back(key, properties.lines.size());
  properties.pairs.emplace_back(std::move(key), std::move(value));
}

// Index of the key's last entry in `index` (and so in `pairs`).
std::optional<std::size_t> last_entry(const ServerProperties& properties, std::string_view key) {
  for (std::size_t i = properties.index.size(); i-- > 0;) {
    if (properties.index[i].first == key) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ServerProperties::value(std::string_view key) const {
  for (const auto& pair : pairs | std::views::reverse) {
    if (pair.first == key) return pair.second;
  }
  return std::nullopt;
}

ServerProperties parse_server_properties(std::string_view text) {
  ServerProperties properties;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    index_line(properties, line);
    properties.lines.emplace_back(line);
  }
  return properties;
}

std::expected<std::string, std::error_code> read_server_properties_bytes(const std::filesystem::path& path) {
  // The file is the server's own: a link there (which could lead out of the
  // instance) is refused, and so is a FIFO, which would block the read.
  return fs::read_regular_file_no_follow(path, kMaxServerPropertiesBytes);
}

std::expected<ServerProperties, std::error_code> read_server_properties(const std::filesystem::path& path) {
  auto content = read_server_properties_bytes(path);
  if (!content) return std::unexpected(content.error());
  if (!text::is_valid_utf8(*content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return parse_server_properties(*content);
}

std::expected<void, std::string> validate_property_key(std::string_view key) {
  if (key.empty()) return std::unexpected(std::string("Property keys must not be empty."));
  if (!std::ranges::all_of(key, is_key_char)) {
    return std::unexpected("Property key \"" + std::string(key) +
                           "\" may only contain letters, digits, '.', '_' and '-'.");
  }
  return {};
}

std::expected<void, std::string> validate_property_value(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("Property values must not contain line breaks."));
  }
  // An odd number of trailing backslashes escapes the line end, and the game
  // would read the next line as part of this value.
  const auto last_other = value.find_last_not_of('\\');
  const std::size_t trailing = value.size() - (last_other == std::string_view::npos ? 0 : last_other + 1);
  if (trailing % 2 == 1) {
    return std::unexpected(std::string("Property values must not end in a single backslash."));
  }
  return {};
}

std::expected<void, std::string> validate_property_entry(std::string_view key, std::string_view value) {
  if (auto valid = validate_property_key(key); !valid) return valid;
  if (auto valid = validate_property_value(value); !valid) return valid;
  if (find_malformed_unicode_escape(value)) {
    return std::unexpected("Property \"" + std::string(key) +
                           "\" holds a malformed \\uXXXX escape; the game could not read the file.");
  }
  return {};
}

std::expected<void, std::string> validate_numeric_property(std::string_view key, std::string_view value) {
  constexpr std::size_t kMaxDigits = 9;
  if (std::ranges::find(kNumericPropertyKeys, key) == kNumericPropertyKeys.end() || value.empty()) return {};
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool whole = value.size() <= kMaxDigits && std::ranges::all_of(value, digit);
  if (whole) return {};
  return std::unexpected(std::string(key) + " must be a whole number, not \"" + std::string(value) + "\".");
}

std::expected<void, std::string> set_server_property(ServerProperties& properties, std::string_view key,
                                                     std::string_view value) {
  if (auto valid = validate_property_entry(key, value); !valid) return valid;
  std::string line = std::string(key) + "=" + std::string(value);
  if (const auto entry = last_entry(properties, key)) {
    properties.lines[properties.index[*entry].second] = std::move(line);
    properties.pairs[*entry].second = std::string(value);
    return {};
  }
  properties.index.emplace_back(std::string(key), properties.lines.size());
  properties.pairs.emplace_back(std::string(key), std::string(value));
  properties.lines.push_back(std::move(line));
  return {};
}

std::string join_text_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::expected<void, std::error_code> write_text_lines(const std::vector<std::string>& lines,
                                                      const std::filesystem::path& path) {
  return fs::write_file_atomic(path, join_text_lines(lines), kPropertiesFileMode);
}

std::expected<void, std::error_code> write_server_properties(const ServerProperties& properties,
                                                             const std::filesystem::path& path) {
  return write_text_lines(properties.lines, path);
}

}  // namespace dravik::core::model
