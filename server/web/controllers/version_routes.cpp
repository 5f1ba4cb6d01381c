/*
 * Registers both version endpoints through one shared path: a route holds a handler pointer,
 * copies the query from the request and runs the handler on the worker pool. The handlers have the
 * same signature, so only the pointer differs between the routes.
 */
#include "server/web/controllers/version_routes.hpp"

#include <string>

#include "server/web/api_error.hpp"
#include "server/web/auth_guard.hpp"
#include "server/web/blocking_call.hpp"
#include "server/web/controllers/version_controller.hpp"
#include "server/web/route_pattern.hpp"

namespace dravik::server::web::controllers {

namespace asio = boost::asio;
using core::api::versions::VersionCatalog;

namespace {

using Handler = Response (*)(VersionCatalog&, std::string_view, unsigned);

// The parameters are by value because the work refers to them from a worker while this frame is
// suspended.
asio::awaitable<Response> on_workers(std::shared_ptr<core::concurrency::WorkerPool> workers,
                                     std::shared_ptr<VersionCatalog> catalog, Handler handler, std::string query,
                                     unsigned version) {
  // version is passed explicitly, since a call through a function pointer cannot use the handler's
  // default argument.
  auto work = [&catalog, &query, handler, version] { return handler(*catalog, query, version); };
  auto outcome = co_await run_blocking(*workers, work);
  if (!outcome) co_return to_response(ApiError::internal(std::string(describe(outcome.error()))), version);
  co_return std::move(*outcome);
}

// Each route's closure holds its own shared_ptr copies, which keep the catalogue and the pool
// alive as long as the route.
auto catalogue_route(std::shared_ptr<VersionCatalog> catalog, std::shared_ptr<core::concurrency::WorkerPool> workers,
                     Handler handler) {
  return with_current_user([catalog, workers, handler](Request request, ConnectionInfo, CurrentUser) {
    return on_workers(workers, catalog, handler, std::string(split_target(request.target()).query),
                      request.version());
  });
}

}  // namespace

void register_version_routes(AdminRouterBuilder& builder, std::shared_ptr<VersionCatalog> catalog,
                             std::shared_ptr<core::concurrency::WorkerPool> workers) {
  builder.group(RouteGroup::Protected)
      .get("/api/versions/minecraft", catalogue_route(catalog, workers, &list_minecraft_versions))
      .get("/api/versions/loaders", catalogue_route(catalog, workers, &list_loader_versions));
}

}  // namespace dravik::server::web::controllers
