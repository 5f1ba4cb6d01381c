#include "server/process/network_properties.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/fs/atomic_file.hpp"
#include "core/model/java_properties.hpp"
#include "core/model/server_properties.hpp"
#include "server/process/server_entry_refusal.hpp"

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

std::int32_t forced_port(std::int32_t internal_port, ServerPlacement placement) {
  return placement == ServerPlacement::container ? kContainerGamePort : internal_port;
}

// What the game reads back from the composed file is exactly the panel's
// settings: the port, and the loopback address or (in a container) none.
bool reads_forced_values(std::string_view text, std::int32_t internal_port, ServerPlacement placement) {
  const auto loaded = core::model::load_java_properties(text);
  if (!loaded) return false;
  const auto port = loaded->find(kPortKey);
  const auto ip = loaded->find(kIpKey);
  if (port == loaded->end() || port->second != std::to_string(forced_port(internal_port, placement))) return false;
  if (placement == ServerPlacement::container) return ip == loaded->end();
  return ip != loaded->end() && ip->second == kForcedServerIp;
}

bool is_comment_or_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() || line[i] == '#' || line[i] == '!';
}

}  // namespace

std::string force_network_properties(std::string_view text, std::int32_t internal_port, ServerPlacement placement) {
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
    const bool dangling = continues(logical);
    if (dangling) logical.pop_back();
    ++i;
    const auto key = core::model::logical_line_key(logical);
    if (key == kPortKey || key == kIpKey) continue;
    for (std::size_t j = first; j < i; ++j) kept.push_back(lines[j]);
    // The file's last line still continues: an empty line ends it before
    // the forced lines, which Java would otherwise read as part of its value.
    if (dangling) kept.emplace_back();
  }
  std::string out;
  for (const auto line : kept) {
    out += line;
    out += '\n';
  }
  out += fmt::format("{}={}", kPortKey, forced_port(internal_port, placement));
  if (placement == ServerPlacement::local) out += fmt::format("\n{}={}", kIpKey, kForcedServerIp);
  return out;
}

std::expected<void, ProcessError> write_network_properties(const std::filesystem::path& server_dir,
                                                          std::int32_t internal_port, ServerPlacement placement) {
  const std::filesystem::path path = server_dir / kPropertiesFile;
  std::string text;
  // Never through a link: what it points at would be copied into the file.
  if (auto bytes = core::model::read_server_properties_bytes(path)) {
    text = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    if (auto refused = refused_entry_sentence(kPropertiesFile, bytes.error(), core::model::kMaxServerPropertiesBytes)) {
      return std::unexpected(ProcessError::message(std::move(*refused)));
    }
    return std::unexpected(ProcessError::io(bytes.error()));
  }
  // The game's loader gives up on the whole file at one bad escape and then
  // binds its default port on every interface: such a file never starts.
  if (auto loaded = core::model::load_java_properties(text); !loaded) {
    return std::unexpected(ProcessError::message(fmt::format(fmt::runtime(kUnloadableFormat), loaded.error().line)));
  }
  std::string forced = force_network_properties(text, internal_port, placement);
  if (!reads_forced_values(forced, internal_port, placement)) {
    return std::unexpected(ProcessError::message(std::string(kNotForcedMessage)));
  }
  if (auto written = core::fs::write_file_atomic(path, forced); !written) {
    return std::unexpected(ProcessError::io(written.error()));
  }
  return {};
}

}  // namespace dravik::server::process
