/*
 * Gives the player routes one sign-in check, which yields either nothing or a finished response to
 * send back unchanged.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The signed-in caller, or the guard's refusal as a response.
inline std::expected<void, Response> require_player_admin(RouteRequest& request) {
  // Only the presence of an accepted user counts, so the caller is not passed on. The refusal
  // takes the request's own HTTP version.
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    return std::unexpected(to_response(std::move(caller.error()), request.message.version()));
  }
  return {};
}

}  // namespace dravik::server::web::controllers::players
