#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::multiplexer {

// The most of a request head waited for before the connection is refused.
inline constexpr std::size_t kMaxHttpHeadBytes = 16 * 1024;
inline constexpr std::string_view kRealIpHeaderName = "X-Dravik-Real-IP";

// Where the head's CR LF CR LF terminator ends, if it has arrived.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Whether the head asks to become a WebSocket: a GET naming "upgrade" in
// Connection and "websocket" in Upgrade.
bool is_websocket_upgrade(std::string_view head);

// The buffer with its first head rewritten for the admin listener: any
// X-Dravik-Real-IP line replaced by one naming `client_address`; unless it is
// a WebSocket upgrade, its Connection lines replaced by "Connection: close".
// Lines end in CR LF; bytes after the head follow unchanged. None while the
// buffer holds no whole head.
std::optional<std::string> rewrite_http_head(std::string_view buffer, std::string_view client_address);

}  // namespace dravik::server::multiplexer
