#include "server/process/network_properties.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/fs/atomic_file.hpp"

namespace dravik::server::process {
namespace {

constexpr const char* kPropertiesFile = "server.properties";
constexpr std::string_view kPortKey = "server-port";
constexpr std::string_view kIpKey = "server-ip";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Physical lines as Java's line reader sees them: "\r\n", "\r" and "\n" each end one.
std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(begin, i - begin));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

bool continues(std::string_view line) {
  std::size_t backslashes = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++backslashes;
  return backslashes % 2 == 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key of one logical line (continuations already joined without their
// leading blanks), with escapes resolved; code points above 0x7F become '?',
// which no key compared here contains.
std::string logical_key(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::string key;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '=' || c == ':' || is_blank(c)) break;
    if (c != '\\') {
      key += c;
      ++i;
      continue;
    }
    if (++i >= line.size()) break;
    const char escaped = line[i++];
    switch (escaped) {
      case 't': key += '\t'; break;
      case 'n': key += '\n'; break;
      case 'r': key += '\r'; break;
      case 'f': key += '\f'; break;
      case 'u': {
        int value = 0;
        for (int digit = 0; digit < 4 && i < line.size(); ++digit, ++i) {
          const int v = hex_value(line[i]);
          if (v < 0) break;
          value = value * 16 + v;
        }
        key += value < 0x80 ? static_cast<char>(value) : '?';
        break;
      }
      default: key += escaped; break;
    }
  }
  return key;
}

bool is_comment_or_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() || line[i] == '#' || line[i] == '!';
}

}  // namespace

std::string force_network_properties(std::string_view text, std::int32_t internal_port) {
  const auto lines = physical_lines(text);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size();) {
    if (is_comment_or_blank(lines[i])) {
      kept.push_back(lines[i++]);
      continue;
    }
    // Gather one logical line: a line ending in an odd run of backslashes
    // goes on with the next, whose leading blanks are dropped.
    const std::size_t first = i;
    std::string logical(lines[i]);
    while (continues(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      std::string_view next = lines[++i];
      while (!next.empty() && is_blank(next.front())) next.remove_prefix(1);
      logical += next;
    }
    if (continues(logical)) logical.pop_back();
    ++i;
    const std::string key = logical_key(logical);
    if (key == kPortKey || key == kIpKey) continue;
    for (std::size_t j = first; j < i; ++j) kept.push_back(lines[j]);
  }
  std::string out;
  for (const auto line : kept) {
    out += line;
    out += '\n';
  }
  out += fmt::format("{}={}\n{}={}", kPortKey, internal_port, kIpKey, kForcedServerIp);
  return out;
}

std::expected<void, std::error_code> write_network_properties(const std::filesystem::path& server_dir,
                                                              std::int32_t internal_port) {
  const std::filesystem::path path = server_dir / kPropertiesFile;
  std::string text;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    text = content.str();
  }
  return core::fs::write_file_atomic(path, force_network_properties(text, internal_port));
}

}  // namespace dravik::server::process
