/*
 * Turns a refusal by the login limiter into a 429 answer naming the wait: retry_after_seconds of
 * 30 gives "Retry in 30s."
 */
#include "server/web/controllers/auth/auth_routes_context.hpp"

#include <fmt/format.h>

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::routing;

ApiError too_many_login_attempts(const server::auth::RateLimited& refusal) {
  return ApiError::too_many_requests(
      fmt::format("Too many login attempts. Retry in {}s.", refusal.retry_after_seconds));
}

}  // namespace dravik::server::web::controllers::auth
