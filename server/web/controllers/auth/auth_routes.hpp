#pragma once

#include "server/web/guard/auth_guard.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"
#include "server/web/http/http_message.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The HTTP side of the account endpoints: read the body and the client
// address, run the flow off the event loop, and turn its outcome into the
// response. Flows with bcrypt (login; password and profile changes in a lane
// of their own) run on the credential workers once the client address has a
// check to spare there (else 429 at once); logout and two-factor changes
// run on the general workers. When no worker frees up in time the answer is
// 503.

// POST /api/auth/login (public).
boost::asio::awaitable<Response> login_handler(AuthRoutesContext context, Request request, ConnectionInfo connection);

// Behind the guard (registered through with_current_user()):
// GET /api/auth/me
boost::asio::awaitable<Response> me_handler(AuthRoutesContext context, Request request, ConnectionInfo connection,
                                            CurrentUser caller);
// POST /api/auth/logout
boost::asio::awaitable<Response> logout_handler(AuthRoutesContext context, Request request,
                                                ConnectionInfo connection, CurrentUser caller);
// POST /api/auth/change-password
boost::asio::awaitable<Response> change_password_handler(AuthRoutesContext context, Request request,
                                                         ConnectionInfo connection, CurrentUser caller);
// POST /api/auth/2fa/setup
boost::asio::awaitable<Response> two_factor_setup_handler(AuthRoutesContext context, Request request,
                                                          ConnectionInfo connection, CurrentUser caller);
// POST /api/auth/2fa/enable
boost::asio::awaitable<Response> two_factor_enable_handler(AuthRoutesContext context, Request request,
                                                           ConnectionInfo connection, CurrentUser caller);
// POST /api/auth/2fa/disable
boost::asio::awaitable<Response> two_factor_disable_handler(AuthRoutesContext context, Request request,
                                                            ConnectionInfo connection, CurrentUser caller);
// POST /api/auth/profile
boost::asio::awaitable<Response> profile_handler(AuthRoutesContext context, Request request,
                                                 ConnectionInfo connection, CurrentUser caller);

// Registers the routes above: login in the public group, the rest in the
// protected group (behind the guard, which attaches the caller).
void register_auth_routes(AdminRouterBuilder& builder, const AuthRoutesContext& context);

// The guard over the same stores, for AdminRouterBuilder's constructor.
AuthGuard auth_guard(const AuthRoutesContext& context);

}  // namespace dravik::server::web::controllers::auth
