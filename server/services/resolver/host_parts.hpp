#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::server::services::resolver {

// A decimal integer in the signed 32-bit range: one optional leading "+" or
// "-", then digits only. A negative number is a number that no port equals.
std::optional<std::int32_t> parse_port_number(std::string_view text);

// The host and port text of a Host header value (already trimmed): a
// bracketed IPv6 literal keeps what is inside the brackets; otherwise the
// port is whatever follows the last ":".
struct HostParts {
  std::string_view name;
  std::optional<std::string_view> port;
};
HostParts split_host(std::string_view host);

}  // namespace dravik::server::services::resolver
