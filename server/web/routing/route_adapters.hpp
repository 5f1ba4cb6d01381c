#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

// Turns a check of the head into a group's guard: `authenticate(const
// Request&)` gives the caller, which is attached to the request's
// extensions, or the refusal to answer.
template <class Caller, class Authenticate>
RouteGuard guard_from(Authenticate authenticate) {
  return [authenticate = std::move(authenticate)](RouteRequest& request)
             -> boost::asio::awaitable<std::optional<Response>> {
    std::expected<Caller, Response> caller = authenticate(request.message);
    if (!caller) co_return std::move(caller.error());
    request.extensions.insert(std::move(*caller));
    co_return std::nullopt;
  };
}

// A whole-request handler that also takes what a guard attached
// (`Extension`, the caller). Without it (a route reached without its guard)
// the answer is `missing(http_version)` and the body is not read.
template <class Extension>
RouteHandler buffered_with(std::function<boost::asio::awaitable<Response>(Request, ConnectionInfo, Extension)> handler,
                           std::function<Response(unsigned http_version)> missing) {
  return [handler = std::move(handler), missing = std::move(missing)](RouteRequest& request)
             -> boost::asio::awaitable<Reply> {
    const Extension* attached = request.extensions.find<Extension>();
    if (attached == nullptr) co_return missing(request.message.version());
    Extension extension = *attached;
    if (auto body = co_await buffer_body(request); !body) co_return std::move(body.error());
    co_return co_await handler(take_whole_request(request), request.connection, std::move(extension));
  };
}

}  // namespace dravik::server::web::routing
