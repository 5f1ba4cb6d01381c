#pragma once

#include <boost/beast/http/verb.hpp>

#include <array>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/http/http_message.hpp"
#include "server/web/routing/route_matcher.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

using Method = boost::beast::http::verb;

// One group of routes: a table with one guard (or none) in front of every
// route, and the options a route gets when it names none.
class RouteTable {
 public:
  struct Entry {
    std::vector<Method> methods;
    std::string pattern;
    RouteHandler handler;
    RouteOptions options;
  };

  explicit RouteTable(std::string name, RouteGuard guard = {}, RouteOptions defaults = {})
      : name_(std::move(name)), guard_(std::move(guard)), defaults_(defaults) {}

  // Serves `methods` on `pattern` ("/api/instances/:id", "/files/configs/*path").
  // Faults (a malformed pattern, a method twice on one path) surface when
  // the router is built.
  RouteTable& route(std::initializer_list<Method> methods, std::string_view pattern, RouteHandler handler,
                    std::optional<RouteOptions> options = std::nullopt);
  RouteTable& get(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options = std::nullopt);
  RouteTable& post(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options = std::nullopt);
  RouteTable& put(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options = std::nullopt);
  RouteTable& patch(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options = std::nullopt);
  RouteTable& del(std::string_view pattern, RouteHandler handler, std::optional<RouteOptions> options = std::nullopt);

  const std::string& name() const { return name_; }
  const RouteGuard& guard() const { return guard_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string name_;
  RouteGuard guard_;
  RouteOptions defaults_;
  std::vector<Entry> entries_;
};

// Answers a request that matches no route. The body is not read.
using FallbackHandler = std::function<boost::asio::awaitable<Reply>(const Request& head)>;

// The merged route tables behind the tracing layer. Shared read-only by all
// connections; routing takes no lock.
//
// Serving a request: the path is matched (route_matcher.hpp); on a guarded
// route the guard runs, before any body byte is read; a method the path
// does not serve answers 405 with Allow (behind the guard when any method
// of the path is guarded); the parameters are percent-decoded (400 for
// invalid UTF-8); then the handler runs with the route's body limit. A path
// without a route goes to the fallback. HEAD is served by the GET route
// (the listener sends its head only) unless a HEAD route exists.
class Router : public std::enable_shared_from_this<Router> {
 public:
  // Merges the tables in order. Two tables may serve one path with
  // different methods; each method keeps its own table's guard and limits.
  static std::expected<std::shared_ptr<const Router>, std::string> build(const std::vector<RouteTable>& tables,
                                                                         FallbackHandler fallback);

  boost::asio::awaitable<Reply> serve(IncomingRequest& incoming) const;
  // serve(), for HttpServer. The router stays alive while the service does.
  Service service() const;

  struct MethodRoute {
    Method method;
    RouteHandler handler;
    RouteGuard guard;
    RouteOptions options;
  };
  struct PathRoutes {
    std::vector<MethodRoute> methods;  // in registration order
    std::string allow;                 // the Allow header of a 405
    RouteGuard guard_of_405;
  };

 private:
  Router() = default;
  boost::asio::awaitable<Reply> route(IncomingRequest& incoming) const;
  boost::asio::awaitable<Reply> dispatch(IncomingRequest& incoming, const PathRoutes& routes,
                                         RouteMatcher::Match match, std::string_view path,
                                         std::string_view query) const;

  RouteMatcher matcher_;
  std::vector<PathRoutes> paths_;  // by matcher index
  FallbackHandler fallback_;
};

// The groups of the admin interface, merged in this order.
enum class RouteGroup { Public, Protected, Console, ClientFacing };

// What the root of the admin router needs besides its routes.
struct RootSettings {
  // Cloud node mode: the JSON 404 for everything unrouted, and no "/".
  bool cloud_mode = false;
  // The browser client's files by request path; without them "/" answers 404.
  std::function<std::optional<Reply>(std::string_view path)> assets;
};

// Collects the routes of the four groups, then builds the admin router:
// public (no guard, public JSON body limit by default), protected (the
// guard on every route and on its paths' 405), console (no guard: the
// sockets authenticate themselves), client-facing (no guard); then "/" and
// the fallback by RootSettings.
class AdminRouterBuilder {
 public:
  explicit AdminRouterBuilder(RouteGuard guard);

  RouteTable& group(RouteGroup group) { return tables_[static_cast<std::size_t>(group)]; }
  std::expected<std::shared_ptr<const Router>, std::string> build(const RootSettings& settings) const;

 private:
  std::vector<RouteTable> tables_;
};

}  // namespace dravik::server::web::routing
