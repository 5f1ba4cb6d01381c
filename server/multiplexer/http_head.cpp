/*
 * Finds where a buffered HTTP request head ends, recognises a WebSocket upgrade, and rebuilds the
 * head with the client's address in a header of its own. Parsing works on views into the caller's
 * buffer, so that buffer must outlive them; the rewrite returns a new string. The upgrade test
 * runs before any line is dropped, because its answer decides whether the Connection lines
 * survive.
 */
#include "server/multiplexer/http_head.hpp"

#include <vector>

#include "core/text/case.hpp"

namespace dravik::server::multiplexer {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kRealIpPrefix = "x-dravik-real-ip:";
constexpr std::string_view kConnectionPrefix = "connection:";
constexpr std::string_view kUpgradePrefix = "upgrade:";

// Cuts at each LF and drops one CR before it, so a bare LF also ends a line. Input ending in CR LF
// yields a last empty line: "GET /\r\nHost: a\r\n" gives "GET /", "Host: a" and "". Empty input
// gives one empty line, so front() is valid.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = head.find('\n');
    auto line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    head.remove_prefix(end + 1);
  }
}

// `prefix` must already be lower case, as only the line is folded. A line shorter than the prefix
// compares unequal.
bool starts_with_lower(std::string_view line, std::string_view prefix) {
  return core::text::ascii_lower(line.substr(0, prefix.size())) == prefix;
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    // Whole items are compared: "keep-alive, Upgrade" lists "upgrade", "upgrades" does not. A
    // blank item has no first character and is skipped.
    if (first != std::string_view::npos && core::text::ascii_lower(item.substr(first, last - first + 1)) == token) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  auto at = buffer.find(kTerminator);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kTerminator.size();
}

bool is_websocket_upgrade(std::string_view head) {
  auto lines = split_lines(head);
  if (lines.empty() || !lines.front().starts_with("GET ")) return false;
  bool connection_upgrade = false;
  bool upgrade_websocket = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (starts_with_lower(lines[i], kConnectionPrefix)) {
      // Accumulated with |=, so a later Connection line without the token does not undo an earlier
      // one that had it.
      connection_upgrade |= lists_token(lines[i].substr(kConnectionPrefix.size()), "upgrade");
    } else if (starts_with_lower(lines[i], kUpgradePrefix)) {
      upgrade_websocket |= lists_token(lines[i].substr(kUpgradePrefix.size()), "websocket");
    }
  }
  return connection_upgrade && upgrade_websocket;
}

std::optional<std::string> rewrite_http_head(std::string_view buffer, std::string_view client_address) {
  auto end = find_head_end(buffer);
  if (!end) return std::nullopt;
  // The head keeps its last line's CR LF, so that line splits like every other
  // (a stray CR before it stays in its value) and both agree on an upgrade.
  const auto head = buffer.substr(0, *end - kCrLf.size());
  const bool upgrade = is_websocket_upgrade(head);
  auto lines = split_lines(head);
  std::string out;
  out.reserve(buffer.size() + 64);
  out.append(lines.front());
  out.append(kCrLf);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A blank line would end the head early and leave the rest unrewritten.
    if (lines[i].empty()) continue;
    if (starts_with_lower(lines[i], kRealIpPrefix)) continue;
    // An upgrade keeps these lines, since they carry the "upgrade" token the backend needs to see.
    if (!upgrade && starts_with_lower(lines[i], kConnectionPrefix)) continue;
    out.append(lines[i]);
    out.append(kCrLf);
  }
  out.append(kRealIpHeaderName);
  out.append(": ");
  out.append(client_address);
  out.append(kCrLf);
  // Only the first head is rewritten, so a connection that stays HTTP is asked to end after one
  // response.
  if (!upgrade) out.append("Connection: close\r\n");
  out.append(kCrLf);
  out.append(buffer.substr(*end));
  return out;
}

}  // namespace dravik::server::multiplexer
