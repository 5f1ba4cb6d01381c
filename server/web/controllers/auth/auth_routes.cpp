/*
 * Connects the account endpoints to their flows. A handler reads what it needs from the request,
 * packs it into a self-contained flow and awaits that flow on a worker pool, except for the
 * profile lookup, which runs in place. Flows with bcrypt first reserve a check for the client
 * address in a credential lane, while the others go to the general workers. respond() finally
 * turns the flow's outcome into the response, and register_auth_routes() binds the handlers to
 * their paths and groups.
 */
#include "server/web/controllers/auth/auth_routes.hpp"

#include <boost/beast/http/field.hpp>

#include <utility>

#include "server/web/routing/blocking_call.hpp"
#include "server/web/http/connection_client.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/controllers/auth/account_flow.hpp"
#include "server/web/controllers/auth/login_flow.hpp"
#include "server/web/controllers/auth/profile_flow.hpp"
#include "server/web/controllers/auth/two_factor_flow.hpp"
#include "server/web/guard/session_cookie.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::net;
using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr unsigned kServiceUnavailable = 503;
constexpr unsigned kInternalError = 500;
// Pause between two tries to get into a full pool; a wait of 5000 ms spans 250 such pauses.
constexpr std::chrono::milliseconds kQueueRetryInterval{20};
// How long logout and two-factor changes wait for room on the general workers.
constexpr std::chrono::milliseconds kFileWorkQueueWait{5000};
// A client over its address's check budget may try again once one finished.
constexpr std::uint64_t kBudgetRetryAfterSeconds = 1;

// A flow's success is answered with 200 here, whatever the flow did; other statuses come from its
// ApiError. The cookie header is added only when the flow supplied one.
Response respond(AuthOutcome outcome, unsigned version) {
  if (!outcome) return to_response(std::move(outcome.error()), version);
  Response response = json_response(outcome->body, 200, version);
  if (outcome->set_cookie) response.set(http::field::set_cookie, *outcome->set_cookie);
  return response;
}

// Runs `flow` on `pool`; a request that finds no room there within
// `queue_wait` is answered 503 with `busy_text` and has changed nothing.
// Callers pass a named flow, never a lambda temporary inside the co_await
// expression: g++ 12 copies such a temporary into the coroutine frame byte by
// byte, leaving its strings pointing into the caller's frame.
template <class Flow>
asio::awaitable<Response> answer_from(core::concurrency::WorkerPool& pool, std::chrono::milliseconds queue_wait,
                                      std::string_view busy_text, unsigned version, Flow flow) {
  const BlockingCallLimits limits{.queue_wait = queue_wait, .retry_interval = kQueueRetryInterval};
  auto outcome = co_await run_blocking(pool, std::move(flow), limits);
  // Two results are nested here: the outer one tells whether the flow ran at all, the inner one
  // what it decided. A flow that refuses the request, say with a 401, therefore still takes this
  // branch.
  if (outcome) co_return respond(std::move(*outcome), version);
  if (outcome.error() == BlockingCallError::Busy) {
    co_return plain_text_response(kServiceUnavailable, std::string(busy_text), version);
  }
  // Failures other than a full pool end as 500 and, unlike Busy, do not promise that nothing was
  // changed.
  co_return plain_text_response(kInternalError, std::string(describe(outcome.error())), version);
}

// bcrypt work: the client address must have a check to spare in the lane
// (else 429 at once, nothing queued), then it runs on the lane's threads.
template <class Flow>
asio::awaitable<Response> answer_from_credential_lane(const AuthRoutesContext& context, server::auth::CredentialLane lane,
                                                      const std::string& client, unsigned version, Flow flow) {
  // Held until the check is done, whatever its outcome.
  const auto slot = context.workers->reserve(lane, client);
  // Uses the same 429 reply as the login limiter, here with a retry time of one second.
  if (!slot) co_return to_response(too_many_login_attempts(server::auth::RateLimited{kBudgetRetryAfterSeconds}), version);
  // Awaiting here, instead of passing the inner awaitable on, keeps the slot alive in this frame
  // until the answer is ready. The context and client references stay valid for the same reason:
  // the calling handler is suspended in its own co_await meanwhile.
  co_return co_await answer_from(context.workers->pool(lane), context.workers->limits().max_wait,
                                 server::auth::kCredentialsBusyMessage, version, std::move(flow));
}

// File work without bcrypt, on the general workers.
template <class Flow>
asio::awaitable<Response> answer_from_file_workers(const AuthRoutesContext& context, unsigned version, Flow flow) {
  // No reservation is made for the client address here; the only limit is room in the pool, waited
  // for up to 5000 ms.
  co_return co_await answer_from(*context.file_workers, kFileWorkQueueWait, describe(BlockingCallError::Busy),
                                 version, std::move(flow));
}

// This one text serves both as the key for the lane's reservation and as the address handed to the
// flows.
std::string client_text(const ConnectionInfo& connection) {
  return address_text(client_address(connection));
}

}  // namespace

asio::awaitable<Response> login_handler(AuthRoutesContext context, Request request, ConnectionInfo connection) {
  auto body = read_json_body(request, read_login_request);
  // The error is already a complete Response. Leaving here means that a malformed body uses up
  // neither a reservation nor a place in the queue.
  if (!body) co_return std::move(body.error());
  const std::string client = client_text(connection);
  // The flow runs on another thread and so owns everything it uses. The client text is copied, not
  // moved, because the reservation below still needs it.
  auto flow = [context, body = std::move(*body), client] { return log_in(context, body, client); };
  co_return co_await answer_from_credential_lane(context, server::auth::CredentialLane::SignIn, client, request.version(),
                                                 std::move(flow));
}

asio::awaitable<Response> me_handler(AuthRoutesContext context, Request request, ConnectionInfo,
                                     CurrentUser caller) {
  // Runs directly on the event loop, as the lookup only takes the user store's lock and a trip
  // through a pool would gain nothing.
  co_return respond(describe_me(context, caller), request.version());
}

asio::awaitable<Response> logout_handler(AuthRoutesContext context, Request request, ConnectionInfo,
                                         CurrentUser caller) {
  // Worked out before the flow is built, so that only a bool has to travel to the worker and not
  // the whole request.
  const bool carried_cookie = find_request_cookie(request, kSessionCookieName).has_value();
  auto flow = [context, caller = std::move(caller), carried_cookie] {
    return log_out(context, caller, carried_cookie);
  };
  co_return co_await answer_from_file_workers(context, request.version(), std::move(flow));
}

asio::awaitable<Response> change_password_handler(AuthRoutesContext context, Request request,
                                                  ConnectionInfo connection, CurrentUser caller) {
  auto body = read_json_body(request, read_change_password_request);
  if (!body) co_return std::move(body.error());
  const std::string client = client_text(connection);
  auto flow = [context, caller = std::move(caller), body = std::move(*body), client] {
    return change_password(context, caller, body, client);
  };
  // SignedIn is a separate lane from SignIn, so password changes do not queue behind login
  // attempts.
  co_return co_await answer_from_credential_lane(context, server::auth::CredentialLane::SignedIn, client, request.version(),
                                                 std::move(flow));
}

asio::awaitable<Response> two_factor_setup_handler(AuthRoutesContext context, Request request, ConnectionInfo,
                                                   CurrentUser caller) {
  // The flow gets only the context and the caller; a request body, if one was sent, is not looked
  // at.
  auto flow = [context, caller = std::move(caller)] {
    return set_up_two_factor(context, caller);
  };
  co_return co_await answer_from_file_workers(context, request.version(), std::move(flow));
}

asio::awaitable<Response> two_factor_enable_handler(AuthRoutesContext context, Request request, ConnectionInfo,
                                                    CurrentUser caller) {
  // The code is parsed before any work is queued, so an unreadable body is answered without
  // waiting for a worker.
  auto body = read_json_body(request, read_totp_enable_request);
  if (!body) co_return std::move(body.error());
  auto flow = [context, caller = std::move(caller), body = std::move(*body)] {
    return enable_two_factor(context, caller, body);
  };
  co_return co_await answer_from_file_workers(context, request.version(), std::move(flow));
}

asio::awaitable<Response> two_factor_disable_handler(AuthRoutesContext context, Request request, ConnectionInfo,
                                                     CurrentUser caller) {
  auto flow = [context, caller = std::move(caller)] {
    return disable_two_factor(context, caller);
  };
  // By the time request.version() is read the caller has been moved into the flow, so nothing
  // after that point may use it.
  co_return co_await answer_from_file_workers(context, request.version(), std::move(flow));
}

asio::awaitable<Response> profile_handler(AuthRoutesContext context, Request request, ConnectionInfo connection,
                                          CurrentUser caller) {
  auto body = read_json_body(request, read_profile_update_request);
  if (!body) co_return std::move(body.error());
  const std::string client = client_text(connection);
  auto flow = [context, caller = std::move(caller), body = std::move(*body), client] {
    return update_profile(context, caller, body, client);
  };
  // Profile changes share the lane of password changes, so both draw on the same allowance of
  // checks for a client address.
  co_return co_await answer_from_credential_lane(context, server::auth::CredentialLane::SignedIn, client, request.version(),
                                                 std::move(flow));
}

namespace {

using ProtectedFn = asio::awaitable<Response> (*)(AuthRoutesContext, Request, ConnectionInfo, CurrentUser);

// Adapts a handler that takes a context to the guard's three-argument form. The closure keeps its
// own copy of the context and passes a fresh one to each call; since handlers take their
// parameters by value, the coroutine frame owns them and can suspend after this call has returned.
ProtectedHandler bind_protected(const AuthRoutesContext& context, ProtectedFn fn) {
  return [context, fn](Request request, ConnectionInfo connection, CurrentUser caller) {
    return fn(context, std::move(request), std::move(connection), std::move(caller));
  };
}

}  // namespace

void register_auth_routes(AdminRouterBuilder& builder, const AuthRoutesContext& context) {
  // Login is registered without with_current_user(), because nobody is signed in yet and its
  // handler takes no caller.
  builder.group(RouteGroup::Public)
      .post("/api/auth/login", buffered([context](Request request, ConnectionInfo connection) {
              return login_handler(context, std::move(request), std::move(connection));
            }));
  // Capturing the context by reference is enough here: bind is used only within this function, and
  // bind_protected() copies the context into the handler that stays registered.
  const auto bind = [&context](ProtectedFn fn) { return with_current_user(bind_protected(context, fn)); };
  builder.group(RouteGroup::Protected)
      .get("/api/auth/me", bind(me_handler))
      .post("/api/auth/profile", bind(profile_handler))
      .post("/api/auth/change-password", bind(change_password_handler))
      .post("/api/auth/logout", bind(logout_handler))
      .post("/api/auth/2fa/setup", bind(two_factor_setup_handler))
      .post("/api/auth/2fa/enable", bind(two_factor_enable_handler))
      .post("/api/auth/2fa/disable", bind(two_factor_disable_handler));
}

// Shares the context's stores instead of creating new ones, so the guard and the account flows
// work on the same sessions and users.
AuthGuard auth_guard(const AuthRoutesContext& context) { return AuthGuard{context.sessions, context.users}; }

}  // namespace dravik::server::web::controllers::auth
