#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// Runs `work` (an expected JSON reply or an ApiError) on the workers: file
// reads and console writes block.
template <class Work>
boost::asio::awaitable<Response> player_reply_on_workers(const AppState& state, Work work, unsigned version) {
  auto outcome = co_await run_blocking(*state.workers, std::move(work));
  if (!outcome) co_return to_response(ApiError::internal(std::string(describe(outcome.error()))), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_response(**outcome, 200, version);
}

// The signed-in caller, or the guard's refusal as a response.
inline std::expected<void, Response> require_player_admin(RouteRequest& request) {
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    return std::unexpected(to_response(std::move(caller.error()), request.message.version()));
  }
  return {};
}

}  // namespace dravik::server::web::controllers::players
