/*
 * Decides whether a parsed HTTP request may become a WebSocket and packages the work that takes
 * the connection over. The checks only read the request; a failed one gives a logged plain-text
 * refusal in the request's HTTP version. Success gives a stateless object whose accept() wraps
 * session and options in a handoff, and the handshake waits until that handoff runs with the
 * stream and the request head.
 */
#include "server/web/http/websocket_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::http {

using namespace dravik::server::web::routing;

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The view points into `head`, so it is valid only while that request stays alive and unchanged.
std::optional<std::string_view> first_value(const Request& head, http::field name) {
  auto field = head.find(name);
  if (field == head.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

// One of the comma-separated tokens equals `token`, ignoring ASCII case.
bool lists_token(std::optional<std::string_view> value, std::string_view token) {
  // `token` must be lower case, as only the header side is lowered. For "keep-alive, Upgrade" the
  // first pass compares "keep-alive", drops it with its comma, and the second trims and lowers "
  // Upgrade" to "upgrade".
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    if (core::text::ascii_lower(core::text::trim(rest.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// `expected` must be lower case. The value is compared whole, so "websocket, other" does not
// match, and neither does an absent header.
bool equals_ignoring_case(std::optional<std::string_view> value, std::string_view expected) {
  return value && core::text::ascii_lower(*value) == expected;
}

std::unexpected<Response> refuse_upgrade(unsigned status, std::string_view message, unsigned version) {
  Response refusal = plain_text_response(status, std::string(message), version);
  log_rejection("websocket upgrade", refusal);
  return std::unexpected(std::move(refusal));
}

// `stream` is moved from here and must not be used by the caller afterwards; `session` is held by
// value so it lasts as long as this coroutine.
boost::asio::awaitable<void> run_socket(boost::beast::tcp_stream& stream, Request& head, WebSocketSession session,
                                        WebSocketOptions options) {
  WebSocketStream socket(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  // Set before the accept, because the handshake timeout has to cover the accept itself.
  socket.set_option(timeouts);
  socket.read_message_max(options.max_message_bytes);
  // `head` has already been read off the connection, so this overload answers it instead of
  // reading a request.
  auto [ec] = co_await socket.async_accept(head, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    core::log::logger("dravik_server::web")->debug("websocket handshake failed: {}", ec.message());
    co_return;
  }
  co_await session(socket);
}

}  // namespace

Reply WebSocketUpgrade::accept(WebSocketSession session, WebSocketOptions options) const {
  return Reply(ConnectionHandoff(
      [session = std::move(session), options](boost::beast::tcp_stream& stream,
                                              Request& head) -> boost::asio::awaitable<void> {
        // This lambda is a coroutine that starts suspended and reads its captures on first resume,
        // so the handoff object must live until then.
        co_await run_socket(stream, head, session, options);
      }));
}

std::expected<WebSocketUpgrade, Response> websocket_upgrade(const RouteRequest& request) {
  const Request& head = request.message;
  const unsigned version = head.version();
  if (head.method() != http::verb::get) return refuse_upgrade(405, kUpgradeMethodMessage, version);
  if (!lists_token(first_value(head, http::field::connection), "upgrade")) {
    return refuse_upgrade(400, kUpgradeConnectionMessage, version);
  }
  if (!equals_ignoring_case(first_value(head, http::field::upgrade), "websocket")) {
    return refuse_upgrade(400, kUpgradeHeaderMessage, version);
  }
  // An absent header is nullopt, which also differs from "13" and gets the same refusal.
  if (first_value(head, http::field::sec_websocket_version) != std::optional<std::string_view>("13")) {
    return refuse_upgrade(400, kUpgradeVersionMessage, version);
  }
  if (!first_value(head, http::field::sec_websocket_key)) return refuse_upgrade(400, kUpgradeKeyMessage, version);
  // Versions are major * 10 + minor, so HTTP/1.0 is 10 and stops here, but only after its headers
  // have passed.
  if (version < 11) return refuse_upgrade(426, kUpgradeImpossibleMessage, version);
  return WebSocketUpgrade{};
}

}  // namespace dravik::server::web::http
