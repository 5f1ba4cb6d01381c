#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::http {

using namespace dravik::server::web::routing;

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Runs one accepted WebSocket until it ends. The stream's own timeouts are
// set (see WebSocketOptions); the session owns nothing else of the request.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocketStream& socket)>;

struct WebSocketOptions {
  // The opening handshake must complete within this time.
  std::chrono::milliseconds handshake_timeout{30'000};
  // Silence allowed before the socket is closed; pings are sent at half of
  // it, so a quiet but live peer (answering pings) is never cut.
  std::chrono::milliseconds idle_timeout{60'000};
  // Largest message taken from the client.
  std::size_t max_message_bytes = 1024 * 1024;
};

inline constexpr std::string_view kUpgradeMethodMessage = "Request method must be `GET`";
inline constexpr std::string_view kUpgradeConnectionMessage = "Connection header did not include 'upgrade'";
inline constexpr std::string_view kUpgradeHeaderMessage = "`Upgrade` header did not include 'websocket'";
inline constexpr std::string_view kUpgradeVersionMessage = "`Sec-WebSocket-Version` header did not include '13'";
inline constexpr std::string_view kUpgradeKeyMessage = "`Sec-WebSocket-Key` header missing";
inline constexpr std::string_view kUpgradeImpossibleMessage =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

// A request found fit for the WebSocket upgrade; the handler turns it into
// its reply with the session that will run on the socket.
class WebSocketUpgrade {
 public:
  // The reply that hands the connection to `session` after the handshake.
  Reply accept(WebSocketSession session, WebSocketOptions options = {}) const;
};

// The WebSocket upgrade extractor. Refusals, in this order: 405 for a method
// other than GET, 400 when Connection lacks "upgrade", Upgrade is not
// "websocket", Sec-WebSocket-Version is not 13 or Sec-WebSocket-Key is
// missing, and 426 when the connection cannot change protocol (HTTP/1.0).
std::expected<WebSocketUpgrade, Response> websocket_upgrade(const RouteRequest& request);

}  // namespace dravik::server::web::http
