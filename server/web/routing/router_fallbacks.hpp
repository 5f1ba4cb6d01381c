#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "server/web/http/http_message.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

inline constexpr std::string_view kFallbackNotFound = "Not found";
inline constexpr std::string_view kCloudNodeNotFoundBody =
    R"json({"daemon":"Dravik Cloud Node Daemon (Headless)","error":"Not Found"})json";

// The browser client's file for a request path, as a whole answer (its own
// cache and security headers), or nothing.
using AssetServer = std::function<std::optional<Reply>(std::string_view path)>;

// Unrouted requests with the browser client: a method other than GET, or a
// GET under "/api/", "/files/" or "/<segment>/files/", is 404 "Not found";
// another GET gets the client file of its path, else the client's index
// page, else 404 "Not found".
FallbackHandler spa_fallback(AssetServer assets);

// GET "/": the client's index page, or 404 "Not found" without one.
RouteHandler serve_index(AssetServer assets);

// Unrouted requests in cloud node mode: 404 with the fixed JSON body.
FallbackHandler cloud_node_fallback();

}  // namespace dravik::server::web::routing
