#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/token_check.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/http/http_message.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::auth {
class SessionStore;
class UserStore;
}  // namespace dravik::server::auth

namespace dravik::server::web::guard {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

using auth::CurrentUser;

inline constexpr std::string_view kNoSessionTokenMessage = "Authentication required.";
inline constexpr std::string_view kLoginRequiredMessage = "Authentication required. Please log in.";

// The request's session token: from the first Authorization header when it
// is visible ASCII (tabs allowed) and starts with exactly "Bearer " followed
// by something besides white space, else the dravik_session cookie's value,
// even an empty one. A bearer token is final: the cookie is then not read.
std::optional<std::string> find_session_token(const Request& request);

// What the guard needs: it reads both stores and changes neither.
struct AuthGuard {
  std::shared_ptr<const auth::SessionStore> sessions;
  std::shared_ptr<const auth::UserStore> users;
};

// The caller of a protected request, or 401 with the reason: no token, an
// unreadable or expired one, a revoked session, or a vanished account; or 403
// for a cookie-authenticated request that changes things from another site.
std::expected<CurrentUser, ApiError> authenticate(const AuthGuard& guard, const Request& request);

// The caller the guard attached, for a handler; refuses a request that did
// not pass the guard (a route registered outside the protected group).
std::expected<CurrentUser, ApiError> require_current_user(const CurrentUser* attached);

// The router's layer in front of every protected route: attaches the caller
// to the request's extensions, or answers 401 with the guard's sentence
// before any body byte is read.
RouteGuard session_route_guard(AuthGuard guard);

// A handler that needs the authenticated caller.
using ProtectedHandler =
    std::function<boost::asio::awaitable<Response>(Request, ConnectionInfo, CurrentUser)>;

// A protected route's handler: takes the caller from the extensions (401
// "Authentication required. Please log in." without one), reads the body
// within the route's limit, then runs `handler`.
RouteHandler with_current_user(ProtectedHandler handler);

}  // namespace dravik::server::web::guard
