/*
 * Turns route tables into one lookup structure and answers requests from it. build() gives each
 * pattern to the matcher and files its methods in paths_ under the index the matcher returns;
 * nothing changes paths_ afterwards. serve() wraps route() with tracing and turns a thrown
 * std::exception into a 500. route() finds the path or hands over to the fallback, and dispatch()
 * picks the method, runs the guard, decodes the captures and calls the handler. A refusal at one
 * of these steps ends the request before the later ones run.
 */
#include "server/web/routing/router.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/text/utf8.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_tracing.hpp"
#include "server/web/routing/router_fallbacks.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

namespace http = boost::beast::http;
namespace asio = boost::asio;

// ---- RouteTable ----

RouteTable& RouteTable::route(std::initializer_list<Method> methods, std::string_view pattern, RouteHandler handler,
                              std::optional<RouteOptions> options) {
  // Given options replace the table's defaults as a whole. RouteOptions{kNoBodyLimit} is a present
  // value, so it stays unlimited instead of falling back to the defaults.
  entries_.push_back({std::vector<Method>(methods), std::string(pattern), std::move(handler),
                      options.value_or(defaults_)});
  return *this;
}

RouteTable& RouteTable::get(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options) {
  return route({Method::get}, pattern, std::move(handler), options);
}
RouteTable& RouteTable::post(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options) {
  return route({Method::post}, pattern, std::move(handler), options);
}
RouteTable& RouteTable::put(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options) {
  return route({Method::put}, pattern, std::move(handler), options);
}
RouteTable& RouteTable::patch(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options) {
  return route({Method::patch}, pattern, std::move(handler), options);
}
RouteTable& RouteTable::del(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options) {
  return route({Method::delete_}, pattern, std::move(handler), options);
}

// ---- Router: building ----

namespace {

const Router::MethodRoute* find_method(const Router::PathRoutes& routes, Method method) {
  for (const auto& route : routes.methods) {
    if (route.method == method) return &route;
  }
  return nullptr;
}

// "GET,HEAD,POST": registration order, HEAD right after GET.
std::string allow_header(const std::vector<Router::MethodRoute>& methods) {
  std::vector<std::string_view> names;
  auto add = [&names](std::string_view name) {
    // A path with GET, POST and HEAD gives GET,HEAD,POST: the later HEAD is already in the list.
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  };
  for (const auto& route : methods) {
    add(std::string_view(http::to_string(route.method)));
    if (route.method == Method::get) add("HEAD");
  }
  return fmt::format("{}", fmt::join(names, ","));
}

Response method_not_allowed(const std::string& allow, unsigned version) {
  Response response{http::status::method_not_allowed, version};
  response.set(http::field::allow, allow);
  return response;
}

Response internal_error(unsigned version) { return plain_text_response(500, "Internal Server Error", version); }

}  // namespace

std::expected<std::shared_ptr<const Router>, std::string> Router::build(const std::vector<RouteTable>& tables,
                                                                        FallbackHandler fallback) {
  // The constructor is private, which rules out make_shared; service() needs the object to be
  // owned by a shared_ptr.
  std::shared_ptr<Router> router(new Router());
  router->fallback_ = std::move(fallback);
  for (const auto& table : tables) {
    for (const auto& entry : table.entries()) {
      auto index = router->matcher_.add(entry.pattern);
      if (!index) return std::unexpected(fmt::format("Route table '{}': {}", table.name(), index.error()));
      // Index 3 with three entries grows paths_ to four; a path already known reuses its entry.
      // The reference below is taken after the resize, which may move the entries.
      if (*index >= router->paths_.size()) router->paths_.resize(*index + 1);
      PathRoutes& routes = router->paths_[*index];
      for (const Method method : entry.methods) {
        if (find_method(routes, method) != nullptr) {
          return std::unexpected(fmt::format("Route table '{}': {} {} is registered twice", table.name(),
                                             std::string_view(http::to_string(method)), entry.pattern));
        }
        routes.methods.push_back({method, entry.handler, table.guard(), entry.options});
      }
      // The first guarded table on a path supplies the guard for its unserved methods, even when
      // an unguarded table came earlier.
      if (table.guard() && !routes.guard_of_405) routes.guard_of_405 = table.guard();
    }
  }
  // Only now is each list complete, since a later table may add methods to an earlier path.
  for (auto& routes : router->paths_) routes.allow = allow_header(routes.methods);
  return router;
}

// ---- Router: serving ----

Service Router::service() const {
  return [self = shared_from_this()](IncomingRequest& incoming) { return self->serve(incoming); };
}

asio::awaitable<Reply> Router::serve(IncomingRequest& incoming) const {
  RequestTrace trace(incoming.message);
  std::optional<Reply> reply;
  try {
    reply.emplace(co_await route(incoming));
  } catch (const std::exception& error) {
    core::log::logger("dravik_server::web")->error("request handler failed: {}", error.what());
  }
  if (!reply) reply.emplace(internal_error(incoming.message.version()));
  // A handed-off connection is traced as 101, whatever status its response holds.
  trace.finish(reply->handoff ? 101 : reply->response.result_int());
  co_return std::move(*reply);
}

asio::awaitable<Reply> Router::route(IncomingRequest& incoming) const {
  const auto target = split_target(incoming.message.target());
  std::optional<RouteMatcher::Match> match;
  if (target.path) match = matcher_.match(*target.path);
  if (!match) co_return co_await fallback_(incoming.message);
  co_return co_await dispatch(incoming, paths_[match->index], std::move(*match), *target.path, target.query);
}

asio::awaitable<Reply> Router::dispatch(IncomingRequest& incoming, const PathRoutes& routes, RouteMatcher::Match match,
                                        std::string_view path, std::string_view query) const {
  const Method method = incoming.message.method();
  const MethodRoute* chosen = find_method(routes, method);
  // HEAD takes over the GET route's guard and body limit along with its handler.
  if (chosen == nullptr && method == Method::head) chosen = find_method(routes, Method::get);

  LimitedBody body(incoming.body, chosen != nullptr ? chosen->options.body_limit : kDefaultBodyLimit);
  RouteRequest request{incoming.message, incoming.connection, path, query, {}, {}, body};
  // The guard runs before anything else looks at the request, the 405 of a
  // guarded path included: a caller without a session learns nothing.
  const RouteGuard& guard = chosen != nullptr ? chosen->guard : routes.guard_of_405;
  if (guard) {
    // request.params is still empty here, so a guard can judge the path, but not captured values.
    if (auto refusal = co_await guard(request)) co_return std::move(*refusal);
  }
  const unsigned version = incoming.message.version();
  if (chosen == nullptr) co_return method_not_allowed(routes.allow, version);

  // Matching saw the encoded path; handlers see decoded text.
  for (auto& [name, raw] : match.captures) {
    // Decoding after matching keeps a%2Fb one segment; the handler gets it as a/b.
    std::string value = percent_decode(raw);
    // Checked after decoding, because %FF is plain ASCII until it becomes a lone byte.
    if (!core::text::is_valid_utf8(value)) {
      Response refusal = invalid_path_param(fmt::format("Invalid UTF-8 in `{}`", name), version);
      log_rejection("path", refusal);
      co_return refusal;
    }
    request.params.push_back({std::move(name), std::move(value)});
  }
  // Awaited here because request and body live in this coroutine's frame and the handler holds
  // references to them.
  co_return co_await chosen->handler(request);
}

// ---- The admin router ----

AdminRouterBuilder::AdminRouterBuilder(RouteGuard guard) {
  // The order must follow RouteGroup, whose values index tables_ in group().
  tables_.emplace_back("public", RouteGuard{}, RouteOptions{kPublicJsonBodyLimit});
  tables_.emplace_back("protected", std::move(guard));
  tables_.emplace_back("console");
  tables_.emplace_back("client-facing");
}

std::expected<std::shared_ptr<const Router>, std::string> AdminRouterBuilder::build(
    const RootSettings& settings) const {
  // A copy, so that build() can run again without a second root table.
  std::vector<RouteTable> tables = tables_;
  if (settings.cloud_mode) return Router::build(tables, cloud_node_fallback());
  // A group that already serves GET on / makes the build fail here as a duplicate.
  tables.emplace_back("root").get("/", serve_index(settings.assets));
  return Router::build(tables, spa_fallback(settings.assets));
}

}  // namespace dravik::server::web::routing
