/*
 * Binds the statistics, autostart, update and version endpoints to the protected route group and
 * decides where their work runs. Statistics and version lists go through coroutines that own their
 * arguments, hand the blocking handler to the update's worker pool and resume with its reply. The
 * Minecraft list first tries a body that is already rendered, kept in one cache shared between
 * requests. The autostart handlers run directly in their coroutine, and the update handlers move
 * to the workers by themselves.
 */
#include "server/web/controllers/system/system_routes.hpp"

#include <string>

#include "server/web/routing/api_error.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/controllers/system/startup_controller.hpp"
#include "server/web/controllers/system/version_controller.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_pattern.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
using core::api::versions::VersionCatalog;

namespace {

using Workers = std::shared_ptr<core::concurrency::WorkerPool>;

// Reading /proc and statvfs can stall on a busy host: it runs on the workers.
asio::awaitable<Response> stats_on_workers(std::shared_ptr<core::concurrency::WorkerPool> workers,
                                           StatsEndpoint endpoint, std::string query, unsigned version) {
  // The work refers to this coroutine's by-value parameters, which stay in its frame while the
  // co_await below is suspended. As reference parameters they could dangle by the time the worker
  // reads them.
  auto work = [&endpoint, &query, version] { return get_stats_handler(query, endpoint, version); };
  auto outcome = co_await run_blocking(*workers, work);
  // A 400 built by the handler is an ordinary outcome; the error side holds the pool's refusal.
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  co_return std::move(*outcome);
}

// Work is taken by value so that the closure lives in this frame. What it refers to belongs to the
// calling coroutine, which must stay suspended until this one ends.
template <class Work>
asio::awaitable<Response> versions_on_workers(Workers workers, Work work, unsigned version) {
  auto outcome = co_await run_blocking(*workers, work);
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  co_return std::move(*outcome);
}

// A warm reply is answered on the event loop; a fetch goes to the workers.
asio::awaitable<Response> minecraft_versions(Workers workers, std::shared_ptr<VersionCatalog> catalog,
                                             std::shared_ptr<RenderedVersionLists> rendered, std::string query,
                                             unsigned version) {
  // A bad query also ends here, because its 400 comes back as a value; only an empty result sends
  // the request on to a worker.
  if (auto warm = warm_minecraft_versions(*catalog, *rendered, query, version)) co_return std::move(*warm);
  co_return co_await versions_on_workers(
      workers, [&] { return list_minecraft_versions(*catalog, *rendered, query, version); }, version);
}

asio::awaitable<Response> loader_versions(Workers workers, std::shared_ptr<VersionCatalog> catalog, std::string query,
                                          unsigned version) {
  co_return co_await versions_on_workers(workers, [&] { return list_loader_versions(*catalog, query, version); }, version);
}

}  // namespace

void register_system_routes(AdminRouterBuilder& builder, StatsEndpoint stats, UpdateEndpoint update,
                            std::shared_ptr<VersionCatalog> versions) {
  auto workers = update.workers;
  builder.group(RouteGroup::Protected)
      .get("/api/stats",
           with_current_user([stats, workers](Request request, ConnectionInfo, CurrentUser) {
             // This lambda is not a coroutine, so request may be gone once it returns, before the
             // awaitable runs. The query is therefore copied into a string that the coroutine
             // owns.
             return stats_on_workers(workers, stats, std::string(split_target(request.target()).query),
                                     request.version());
           }))
      .get("/api/system/autostart",
           with_current_user([](Request request, ConnectionInfo, CurrentUser) -> asio::awaitable<Response> {
             co_return get_autostart_handler(request.version());
           }))
      .post("/api/system/autostart",
            with_current_user([](Request request, ConnectionInfo, CurrentUser) -> asio::awaitable<Response> {
              auto body = read_json_body(request, read_set_autostart_request);
              if (!body) co_return std::move(body.error());
              co_return set_autostart_handler(*body, request.version());
            }))
      .get("/api/system/update/check",
           with_current_user([update](Request request, ConnectionInfo, CurrentUser) -> asio::awaitable<Response> {
             // update is a capture, so the coroutine reads it through the handler object, which
             // must stay alive until the reply is ready.
             co_return co_await check_update_handler(update, request.version());
           }))
      .post("/api/system/update/apply",
            with_current_user([update](Request request, ConnectionInfo, CurrentUser caller) -> asio::awaitable<Response> {
              // caller is a parameter and lives in this coroutine's frame, which keeps
              // caller.username valid across the co_awaits of the whole apply.
              co_return co_await apply_update_handler(update, caller.username, request.version());
            }));
  // Made once per registration, not per request; otherwise a body rendered by one request could
  // not serve the next.
  const auto rendered = std::make_shared<RenderedVersionLists>();
  builder.group(RouteGroup::Protected)
      .get("/api/versions/minecraft",
           with_current_user([versions, workers, rendered](Request request, ConnectionInfo, CurrentUser) {
             return minecraft_versions(workers, versions, rendered, std::string(split_target(request.target()).query),
                                       request.version());
           }))
      .get("/api/versions/loaders", with_current_user([versions, workers](Request request, ConnectionInfo, CurrentUser) {
             return loader_versions(workers, versions, std::string(split_target(request.target()).query),
                                    request.version());
           }));
}

}  // namespace dravik::server::web::controllers::system
