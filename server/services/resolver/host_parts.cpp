/*
 * Splits a Host header value into name and port text, and turns port text into a number.
 * split_host does not check the port, so a malformed one comes to light when parse_port_number
 * returns nullopt. The views in HostParts point into the caller's text, which must outlive them.
 */
#include "server/services/resolver/host_parts.hpp"

#include <charconv>
#include <cstdint>

namespace dravik::server::services::resolver {

std::optional<std::int32_t> parse_port_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars takes a minus sign itself, so without this check "--5" would be read as 5.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as a magnitude, so "-2147483648" fits as it should.
  std::int64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  // "3000000000" fits the 64-bit magnitude but is refused here.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

HostParts split_host(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {host, std::nullopt};
    HostParts parts{host.substr(1, close - 1), std::nullopt};
    // In "[::1]:25565" the bracket closes at 4, so the name is "::1" and the port text starts at
    // 6.
    if (close + 1 < host.size() && host[close + 1] == ':') parts.port = host.substr(close + 2);
    return parts;
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, std::nullopt};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

}  // namespace dravik::server::services::resolver
