/*
 * Registers the two console endpoints and handles what happens before a socket opens. A request
 * must first be a valid WebSocket upgrade, then pass the Origin check, and is then accepted with a
 * session as its handler. The session identifies the user later, so nothing here knows who is
 * connecting.
 */
#include "server/web/controllers/console/console_routes.hpp"

#include "server/audit/audit_actions.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/guard/websocket_origin.hpp"
#include "server/web/http/websocket_upgrade.hpp"

namespace dravik::server::web::controllers::console {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBlockedDetail = "Blocked unauthorized WebSocket upgrade from origin: {}";

// The Origin rule with the ports configured now; a refusal is audited with
// the header as received.
std::optional<Response> refuse_foreign_origin(const AppState& state, const Request& head) {
  const auto field = head.find(http::field::origin);
  // A request without an Origin header passes: browsers send one with a WebSocket handshake, other
  // clients often do not.
  if (field == head.end()) return std::nullopt;
  const std::string_view origin(field->value().data(), field->value().size());
  // Read for each request, so a changed port applies to the next connection without registering
  // the routes again.
  const auto config = state.config->current_server_config();
  if (websocket_origin_allowed(origin, PanelPorts{config.web_port, config.public_port})) return std::nullopt;
  // Logged under the anonymous user because the socket has not authenticated yet.
  audit::append_audit_entry(*state.audit, audit::kAnonymousUser, audit::kCswshBlocked,
                            fmt::format(fmt::runtime(kBlockedDetail), origin));
  return to_response(ApiError::unauthorized(std::string(kCrossOriginSocketMessage)), head.version());
}

// Builds the handler for both endpoints. State and settings are captured by value, since the
// handler outlives this call.
RouteHandler console_route(const AppState& state, ConsoleSettings settings, bool by_instance) {
  return [state, settings, by_instance](RouteRequest& request) -> asio::awaitable<Reply> {
    auto upgrade = websocket_upgrade(request);
    if (!upgrade) co_return std::move(upgrade.error());
    if (auto refused = refuse_foreign_origin(state, request.message)) co_return std::move(*refused);
    std::optional<std::string> id;
    // Without an id the session binds to the active instance, or to the legacy server if there is
    // none.
    if (by_instance) id = path_param(request, "id");
    WebSocketOptions options;
    // Has to be set before accepting, because the options are handed over together with the
    // session handler.
    options.max_message_bytes = settings.max_message_bytes;
    co_return upgrade->accept(
        [state, id = std::move(id), settings](WebSocketStream& socket) {
          return run_console_session(socket, state, id, settings);
        },
        options);
  };
}

}  // namespace

void register_console_routes(AdminRouterBuilder& builder, const AppState& state, ConsoleSettings settings) {
  builder.group(RouteGroup::Console)
      .get("/api/console", console_route(state, settings, false))
      .get("/api/instances/:id/console", console_route(state, settings, true));
}

}  // namespace dravik::server::web::controllers::console
