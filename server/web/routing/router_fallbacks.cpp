/*
 * Makes the handlers for what the route tables leave over, and for the index page. The two that
 * serve client files return coroutine lambdas owning the asset function; such a lambda must
 * outlive the answers it is still working on, because the coroutine reads the capture through it.
 * The lookup yields nothing both for a missing file and for a missing asset function, so one check
 * covers both.
 */
#include "server/web/routing/router_fallbacks.hpp"

#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_pattern.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

namespace {

constexpr std::string_view kIndexPath = "/index.html";

Response not_found(unsigned version) { return plain_text_response(404, std::string(kFallbackNotFound), version); }

// The launcher's downloads live below /files/ and /:port/files/: a name there
// that no route serves is a missing file, never the browser client's page.
bool launcher_file_path(std::string_view path) {
  constexpr std::string_view kFiles = "/files/";
  if (path.starts_with(kFiles)) return true;
  // The search skips the leading slash: in /25565/files/a.jar it finds position 6, and the rest,
  // /files/a.jar, has the prefix. Any first segment counts, not just a port.
  const auto segment_end = path.find('/', 1);
  return segment_end != std::string_view::npos && path.substr(segment_end).starts_with(kFiles);
}

std::optional<Reply> asset(const AssetServer& assets, std::string_view path) {
  // Calling an empty std::function would throw.
  if (!assets) return std::nullopt;
  return assets(path);
}

}  // namespace

FallbackHandler spa_fallback(AssetServer assets) {
  return [assets = std::move(assets)](const Request& head) -> boost::asio::awaitable<Reply> {
    const auto path = split_target(head.target()).path.value_or("");
    if (head.method() != Method::get || path.starts_with("/api/") || launcher_file_path(path)) {
      co_return not_found(head.version());
    }
    auto answer = asset(assets, path);
    if (!answer) answer = asset(assets, kIndexPath);
    if (!answer) co_return not_found(head.version());
    // The asset function sees the path alone, so the request's HTTP version is set here.
    answer->response.version(head.version());
    co_return std::move(*answer);
  };
}

RouteHandler serve_index(AssetServer assets) {
  return [assets = std::move(assets)](RouteRequest& request) -> boost::asio::awaitable<Reply> {
    auto answer = asset(assets, kIndexPath);
    if (!answer) co_return not_found(request.message.version());
    co_return std::move(*answer);
  };
}

FallbackHandler cloud_node_fallback() {
  return [](const Request& head) -> boost::asio::awaitable<Reply> {
    Response answer{boost::beast::http::status::not_found, head.version()};
    answer.set(boost::beast::http::field::content_type, kJsonType);
    answer.body() = std::string(kCloudNodeNotFoundBody);
    co_return answer;
  };
}

}  // namespace dravik::server::web::routing
