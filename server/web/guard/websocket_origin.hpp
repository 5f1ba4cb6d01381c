#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::server::web::guard {

inline constexpr std::string_view kCrossOriginSocketMessage = "Cross-Origin WebSocket request denied";

// The listener ports an Origin may name besides 80 and 443 (read from the
// configuration on every check, so a change applies at once).
struct PanelPorts {
  std::int32_t web_port = 0;
  std::int32_t public_port = 0;
};

// Whether a WebSocket upgrade with this Origin header may proceed. Pages
// without an origin, the desktop web view and origins naming no port or one
// of the panel's pass; another port passes only from a local or private
// host, so a page on some other site cannot drive the console with the
// visitor's session.
bool websocket_origin_allowed(std::optional<std::string_view> origin, PanelPorts ports);

}  // namespace dravik::server::web::guard
