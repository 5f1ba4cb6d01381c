/*
 * Registers the two version endpoints in the protected group on a worker pool supplied by the
 * caller. Each route copies the query out of the request and starts a coroutine that owns it
 * together with the shared catalogue and pool. Minecraft lists are tried from the rendered cache
 * first and fall back to a worker, while loader lists go to a worker directly.
 */
#include "server/web/controllers/system/version_routes.hpp"

#include <string>

#include "server/web/routing/api_error.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_call.hpp"
#include "server/web/controllers/system/version_controller.hpp"
#include "server/web/routing/route_pattern.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
using core::api::versions::VersionCatalog;

namespace {

using Workers = std::shared_ptr<core::concurrency::WorkerPool>;

// Runs the work on the pool and turns a failure of the pool itself into an Internal error with its
// description. Replies such as 400 or 502 that the work builds pass through unchanged.
template <class Work>
asio::awaitable<Response> versions_on_workers(Workers workers, Work work, unsigned version) {
  auto outcome = co_await run_blocking(*workers, work);
  if (!outcome) co_return to_response(ApiError::internal(std::string(describe(outcome.error()))), version);
  co_return std::move(*outcome);
}

// A warm reply is answered on the event loop; a fetch goes to the workers.
asio::awaitable<Response> minecraft_versions(Workers workers, std::shared_ptr<VersionCatalog> catalog,
                                             std::shared_ptr<RenderedVersionLists> rendered, std::string query,
                                             unsigned version) {
  if (auto warm = warm_minecraft_versions(*catalog, *rendered, query, version)) co_return std::move(*warm);
  // The closure refers to this coroutine's parameters, which remain valid because the frame is
  // suspended here until the worker has finished.
  co_return co_await versions_on_workers(
      workers, [&] { return list_minecraft_versions(*catalog, *rendered, query, version); }, version);
}

// There is no warm path here, so even a query with a missing key costs a trip to the workers
// before its 400 is built.
asio::awaitable<Response> loader_versions(Workers workers, std::shared_ptr<VersionCatalog> catalog, std::string query,
                                          unsigned version) {
  co_return co_await versions_on_workers(workers, [&] { return list_loader_versions(*catalog, query, version); }, version);
}

}  // namespace

void register_version_routes(AdminRouterBuilder& builder, std::shared_ptr<VersionCatalog> catalog,
                             std::shared_ptr<core::concurrency::WorkerPool> workers) {
  // Shared by successive requests through the handler's capture, so what one worker renders can
  // answer later requests on the event loop.
  auto rendered = std::make_shared<RenderedVersionLists>();
  builder.group(RouteGroup::Protected)
      .get("/api/versions/minecraft",
           with_current_user([catalog, workers, rendered](Request request, ConnectionInfo, CurrentUser) {
             // The string is a copy because the coroutine may start only after this plain lambda
             // has returned and its request is gone.
             return minecraft_versions(workers, catalog, rendered, std::string(split_target(request.target()).query),
                                       request.version());
           }))
      .get("/api/versions/loaders", with_current_user([catalog, workers](Request request, ConnectionInfo, CurrentUser) {
             return loader_versions(workers, catalog, std::string(split_target(request.target()).query),
                                    request.version());
           }));
}

}  // namespace dravik::server::web::controllers::system
