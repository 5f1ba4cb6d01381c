/*
 * Finds out who is calling and keeps callers without a valid session away from protected routes.
 * `session_route_guard` runs `authenticate` on the request head and stores the user in the
 * request's extensions; handlers later take it from there through `require_current_user`. The
 * token comes from a bearer header or else the session cookie, and a cookie caller must also pass
 * the cross-site check.
 */
#include "server/web/guard/auth_guard.hpp"

#include "server/web/guard/cross_site.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/guard/session_cookie.hpp"
#include "server/web/guard/session_token_source.hpp"

namespace dravik::server::web::guard {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

// The result is a view into the request and is valid only while its fields stay unchanged. An
// absent header gives nullopt, a present but empty one an empty view.
std::optional<std::string_view> header_value(const Request& request, boost::beast::http::field name) {
  const auto field = request.find(name);
  if (field == request.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

// All members but the scheme are views into the request, so the facts must not outlive it.
CrossSiteFacts cross_site_facts(const Request& request) {
  namespace http = boost::beast::http;
  return CrossSiteFacts{
      .method = std::string_view(request.method_string().data(), request.method_string().size()),
      .scheme = kListenerScheme,
      .host = header_value(request, http::field::host),
      .origin = header_value(request, http::field::origin),
      .fetch_site = header_value(request, http::field::sec_fetch_site),
  };
}

}  // namespace

std::optional<std::string> find_session_token(const Request& request) {
  return web::guard::find_session_token_in_headers(header_value(request, boost::beast::http::field::authorization),
                                 cookie_headers(request), kSessionCookieName);
}

std::expected<CurrentUser, ApiError> authenticate(const AuthGuard& guard, const Request& request) {
  const auto authorization = header_value(request, boost::beast::http::field::authorization);
  auto token = authorization ? bearer_token(*authorization) : std::nullopt;
  // Noted before `token` is filled from the cookie, since afterwards the two sources could not be
  // told apart for the cross-site check.
  const bool by_cookie = !token;
  if (by_cookie) token = find_request_cookie(request, kSessionCookieName);
  if (!token) return std::unexpected(ApiError::unauthorized(std::string(kNoSessionTokenMessage)));
  auto user = auth::check_session_token(*token, *guard.sessions, *guard.users);
  if (!user) return std::unexpected(ApiError::unauthorized(std::string(auth::refusal_message(user.error()))));
  // A browser attaches the cookie to whatever page posts here; a bearer
  // token is only ever sent on purpose.
  if (by_cookie && !cookie_request_allowed(cross_site_facts(request))) {
    return std::unexpected(ApiError::forbidden(std::string(kCrossSiteRefusedMessage)));
  }
  return std::move(*user);
}

std::expected<CurrentUser, ApiError> require_current_user(const CurrentUser* attached) {
  if (attached == nullptr) return std::unexpected(ApiError::unauthorized(std::string(kLoginRequiredMessage)));
  return *attached;
}

namespace {

// Plain coroutines, not capturing lambdas: each frame owns what it uses.
boost::asio::awaitable<std::optional<Response>> check_route(std::shared_ptr<const AuthGuard> guard,
                                                            RouteRequest& request) {
  auto user = authenticate(*guard, request.message);
  if (!user) co_return to_response(std::move(user.error()), request.message.version());
  // Stored by type: `require_current_user` callers look it up as `CurrentUser`.
  request.extensions.insert(std::move(*user));
  // An empty optional lets the request go on to its handler; a response would end it here.
  co_return std::nullopt;
}

boost::asio::awaitable<Reply> serve_with_caller(std::shared_ptr<const ProtectedHandler> handler,
                                                RouteRequest& request) {
  auto caller = require_current_user(request.extensions.find<CurrentUser>());
  if (!caller) co_return to_response(std::move(caller.error()), request.message.version());
  if (auto body = co_await buffer_body(request); !body) co_return std::move(body.error());
  // The head is copied: the router's views of the target stay valid.
  Request whole{request.message.base()};
  // Moved rather than copied, so `request.message` no longer holds the body from here on.
  whole.body() = std::move(request.message.body());
  co_return co_await (*handler)(std::move(whole), request.connection, std::move(*caller));
}

}  // namespace

RouteGuard session_route_guard(AuthGuard guard) {
  // Copies of the returned guard share one `AuthGuard`, and each running check holds its own share
  // of it.
  auto shared = std::make_shared<const AuthGuard>(std::move(guard));
  return [shared](RouteRequest& request) { return check_route(shared, request); };
}

RouteHandler with_current_user(ProtectedHandler handler) {
  auto shared = std::make_shared<const ProtectedHandler>(std::move(handler));
  return [shared](RouteRequest& request) { return serve_with_caller(shared, request); };
}

}  // namespace dravik::server::web::guard
