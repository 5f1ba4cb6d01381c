/*
 * Derives the strings that downloads and uploads need from a file name: a media type and an
 * attachment header for the first, a bare name to write under for the second. The functions share
 * only constants, so they can be called in any order. The two for downloads expect a name without
 * its folders, since neither strips them.
 */
#include "server/web/controllers/files/file_names.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace dravik::server::web::controllers::files {

namespace {

constexpr std::string_view kUnnamedPart = "uploaded_file";
constexpr std::string_view kFallbackName = "file";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The size must equal the number of rows: a spare row would hold an empty key, which matches a
// name ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
    {"jar", "application/java-archive"},
    {"zip", "application/zip"},
    {"json", "application/json"},
    {"json5", "application/json"},
    {"toml", "application/toml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"txt", kPlainText},
    {"log", kPlainText},
    {"cfg", kPlainText},
    {"properties", kPlainText},
}};

// RFC 8187 attr-char: the bytes that need no percent-encoding.
bool is_attr_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view download_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot marks no extension, so ".json" stays octet-stream while "a.json" is JSON.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return kOctetStream;
}

std::string content_disposition(std::string_view file_name) {
  std::string quoted;
  std::string encoded;
  for (const char ch : file_name) {
    // Where char is signed, byte 0xC3 would be negative; as 195 it formats as two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      quoted += '_';
    } else {
      quoted += ch;
    }
    // Both forms grow from the same byte: "é.txt" in UTF-8 gives "__.txt" quoted and "%C3%A9.txt"
    // encoded.
    if (is_attr_char(c)) {
      encoded += ch;
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", quoted, encoded);
}

std::string upload_name(const std::optional<std::string>& filename) {
  const std::string_view full = filename ? std::string_view(*filename) : kUnnamedPart;
  const auto slash = full.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? full : full.substr(slash + 1);
  // "mods/" leaves an empty component and becomes "file"; "../a.jar" has already been cut to
  // "a.jar".
  if (last.empty() || last == "." || last == "..") return std::string(kFallbackName);
  return std::string(last);
}

}  // namespace dravik::server::web::controllers::files
