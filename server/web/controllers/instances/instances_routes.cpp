/*
 * Registers the protected HTTP routes for instances and runs each as a coroutine. A request first
 * passes the user check, then its body is read, and then the endpoint calls a handler. Handlers
 * that block are sent to the worker pool, whose refusal is a separate error layer from the
 * handler's own. Cloning is different: it starts on the workers and finishes through a callback,
 * so it bridges that callback to the waiting coroutine and resumes it exactly once. All routes
 * share one immutable context, which the route handlers keep alive.
 */
#include "server/web/controllers/instances/instances_routes.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include "server/instance/instance_clone.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/resume_with.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/instances/instance_create_clone.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/instances/instance_players.hpp"
#include "server/web/controllers/instances/instance_requests.hpp"
#include "server/web/controllers/instances/instance_server_files.hpp"
#include "server/web/controllers/instances/instance_update.hpp"
#include "server/web/controllers/instances/instance_views.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;

namespace {

// Built once at registration and shared read-only by the routes. The lifecycle part is what the
// delete, start, stop and restart handlers take.
struct InstancesContext {
  AppState state;
  std::shared_ptr<const LifecycleContext> lifecycle;
};
using Context = std::shared_ptr<const InstancesContext>;

// One endpoint: the context, the request (body not read yet) and the
// percent-decoded :id ("" on routes without one).
using Endpoint = asio::awaitable<Response> (*)(Context, RouteRequest&, std::string);

// The reply of a step that builds a JSON value or refuses.
Response reply_of(const std::expected<nlohmann::json, ApiError>& outcome, unsigned status, unsigned version) {
  // The given status is for success only; a refusal brings its own.
  if (!outcome) return to_response(outcome.error(), version);
  return json_response(*outcome, status, version);
}
Response reply_of(const BlockingOutcome<std::expected<nlohmann::json, ApiError>>& outcome, unsigned status,
                  unsigned version) {
  // Two layers can fail. The outer one means the pool did not deliver a result, the inner one that
  // the handler ran and refused.
  if (!outcome) return pool_refusal(outcome.error(), version);
  return reply_of(*outcome, status, version);
}

// Runs `work` (returning expected<json, ApiError>) on the workers.
template <class Work>
asio::awaitable<Response> blocking_reply(const Context& context, Work work, unsigned status, unsigned version) {
  // Callers pass lambdas that refer to locals of their own coroutine. That holds because they
  // await this reply, which keeps their frames in place while the work runs; starting it without
  // awaiting would leave the references dangling.
  auto outcome = co_await run_blocking(*context->state.workers, std::move(work));
  co_return reply_of(outcome, status, version);
}

// The user check comes before the path and the body are looked at, so a caller without a user gets
// the refusal whatever else the request holds.
asio::awaitable<Reply> serve_endpoint(Context context, Endpoint endpoint, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    co_return to_response(std::move(caller.error()), version);
  }
  std::string id = path_param(request, "id");
  co_return co_await endpoint(std::move(context), request, std::move(id));
}

// The lambda is not a coroutine itself. It passes copies of the context and the endpoint into
// serve_endpoint, whose frame then owns them, so the running request does not depend on the
// lambda's captures. The request is passed by reference and must outlive the returned awaitable.
RouteHandler route_to(const Context& context, Endpoint endpoint) {
  return [context, endpoint](RouteRequest& request) { return serve_endpoint(context, endpoint, request); };
}

// Routes without a body still read (and bound) what a client sends.
asio::awaitable<std::optional<Response>> skip_body(RouteRequest& request) {
  // A failed read already carries the finished response. An empty result tells the endpoint to go
  // on.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return std::nullopt;
}

// The id is left unnamed because this route has none. The list is built directly on the coroutine,
// without a trip through the workers.
asio::awaitable<Response> list_endpoint(Context context, RouteRequest& request, std::string) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return json_response(build_instance_list(*context->state.instances), 200, request.message.version());
}

asio::awaitable<Response> read_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  // The config returned here is also what the view is built from, so the record is looked up once.
  auto config = context->state.instances->get_instance(id);
  if (!config) co_return to_response(api_error_from_registry_error(config.error()), version);
  co_return json_response(build_instance_view(*context->state.instances, *config), 200, version);
}

asio::awaitable<Response> create_endpoint(Context context, RouteRequest& request, std::string) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_create_request);
  if (!body) co_return std::move(body.error());
  // Captures by reference, which relies on the await below keeping the body and the context in
  // place. Success answers 201 because an instance was created.
  auto work = [&context, &body] { return create_instance_from_request(*context->state.instances, *body); };
  co_return co_await blocking_reply(context, work, 201, version);
}

asio::awaitable<Response> update_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_update_request);
  if (!body) co_return std::move(body.error());
  // The instance's mods follow a version or loader change, over the store and
  // platform clients every other mod operation of the instance uses.
  const ModVersionSync sync_mods = [&context](const core::model::InstanceConfig& updated) {
    // Built from the record passed in, which already has the new version and loader, and only when
    // the update calls for a sync.
    auto sync = client_sync_context(context->state, updated);
    // No loader is expressed as "vanilla" with an empty version, the same convention the update
    // uses when it decides whether anything changed.
    const bool has_loader = updated.mod_loader.has_value();
    return services::sync_mods_to_version(sync.mods, updated.minecraft_version,
                                          has_loader ? updated.mod_loader->type : std::string("vanilla"),
                                          has_loader ? updated.mod_loader->version : std::string());
  };
  // The sync runs inside this same job, called by the update after its save, so one worker carries
  // the request from the check to the reply.
  auto work = [&context, &body, &id, &sync_mods] {
    return update_instance_settings(*context->state.instances, id, *body, sync_mods);
  };
  // Does not use blocking_reply because an update fails with its own type, a status and a sentence
  // that are answered as plain text. The lines below unwrap the pool's refusal first, then the
  // update's failure, then the JSON.
  auto outcome = co_await run_blocking(*context->state.workers, work);
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return plain_text_response(outcome->error().status, std::move(outcome->error().message), version);
  co_return json_response(**outcome, 200, version);
}

// begin_clone on the workers; the copy itself finishes on the registry's
// pool, whose callback resumes this coroutine on its own executor.
asio::awaitable<instance::CloneResult> clone_on_workers(const Context& context, const std::string& source_id,
                                                        const instance::CloneInstanceRequest& request) {
  // Suspends the calling coroutine and hands over a handler that resumes it with a clone result.
  // From here on, every path must end in one call of complete, or the request would wait forever.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(instance::CloneResult)>(
      [&context, &source_id, &request](auto handler) {
        using Handler = decltype(handler);
        // Held through a shared pointer because several callbacks need the one handler, and the
        // callbacks are copied while the handler can be used only once.
        struct Pending {
          Handler handler;
          asio::any_io_executor work;  // keeps the event loop running meanwhile
          // Atomic because the clone's callback and the job that began it may run on different
          // threads.
          std::atomic<bool> completed{false};
        };
        // Must be read before the next statement moves the handler away.
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto pending = std::make_shared<Pending>(std::move(handler),
                                                 asio::prefer(executor, asio::execution::outstanding_work.tracked));
        // Resumes the request once, whichever path gets there first.
        auto complete = [pending](instance::CloneResult result) {
          // exchange returns the previous value, so the first caller sees false and goes on, while
          // a later one sees true and returns without touching the members that were moved out.
          if (pending->completed.exchange(true)) return;
          resume_with(std::move(pending->work), std::move(pending->handler), std::move(result));
        };
        // The callbacks take their values by copy. The clone may complete, and the coroutine move
        // on, before the job on the worker has returned, so references into the coroutine's frame
        // could outlive it.
        auto instances = context->state.instances;
        auto done = [instances, source_id, complete](instance::CloneResult result) {
          // Done before the result is moved into complete, and only for a successful clone, since
          // a failed one has no record to compare with the source.
          if (result) warn_if_rcon_shared(*instances, *result, source_id);
          complete(std::move(result));
        };
        auto begin = [instances, source_id, request, done, complete] {
          try {
            // On success nothing is completed here; the callback given to begin_clone does that
            // when the copy ends. A refusal is passed on at once.
            if (auto begun = instance::begin_clone(*instances, source_id, request, done); !begun) {
              complete(std::unexpected(begun.error()));
            }
          } catch (const std::exception& error) {
            // An exception that left the job here would not reach the coroutine, so it is turned
            // into an I/O error that resumes the request.
            complete(std::unexpected(core::model::InstanceError::io(error.what())));
          }
        };
        // If the pool does not take the job, none of the callbacks will run, so the request is
        // completed right here with the pool's reason.
        if (auto queued = context->state.workers->submit(std::move(begin)); !queued) {
          complete(std::unexpected(
              core::model::InstanceError::io(std::string(core::concurrency::describe(queued.error())))));
        }
      },
      asio::use_awaitable);
}

asio::awaitable<Response> clone_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_clone_request);
  if (!body) co_return std::move(body.error());
  // Turns the body into the registry's clone request and refuses a bad one before any worker is
  // used.
  auto clone = clone_request_from(*body);
  if (!clone) co_return to_response(std::move(clone.error()), version);
  // The id and the request are passed by reference and stay valid because this coroutine waits for
  // the result.
  auto copy = co_await clone_on_workers(context, id, *clone);
  if (!copy) co_return to_response(api_error_from_registry_error(copy.error()), version);
  // The view is built from the copy's own record, so the reply carries the new instance's id and
  // not the source's.
  co_return json_response(build_instance_view(*context->state.instances, *copy), 201, version);
}

// Reads the body, then leaves the rest to the lifecycle handler, which gets its own share of the
// context and the id by value and builds the full response. Start, stop and restart follow the
// same pattern.
asio::awaitable<Response> delete_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return co_await delete_instance_handler(context->lifecycle, std::move(id), request.message.version());
}

asio::awaitable<Response> start_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return co_await start_instance_handler(context->lifecycle, std::move(id), request.message.version());
}

asio::awaitable<Response> stop_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return co_await stop_instance_handler(context->lifecycle, std::move(id), request.message.version());
}

asio::awaitable<Response> restart_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return co_await restart_instance_handler(context->lifecycle, std::move(id), request.message.version());
}

asio::awaitable<Response> read_eula_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  // Sent to the workers because the handler blocks; its captures stay valid while the reply is
  // awaited.
  auto work = [&context, &id] { return read_eula_state(*context->state.instances, id); };
  co_return co_await blocking_reply(context, work, 200, request.message.version());
}

asio::awaitable<Response> accept_eula_endpoint(Context context, RouteRequest& request, std::string id) {
  // A body that cannot be read or bound is answered before the pool is used, so the handler works
  // on a complete request.
  auto body = co_await json_body(request, read_eula_request);
  if (!body) co_return std::move(body.error());
  auto work = [&context, &id, &body] { return accept_eula(*context->state.instances, id, *body); };
  co_return co_await blocking_reply(context, work, 200, request.message.version());
}

asio::awaitable<Response> read_properties_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  auto work = [&context, &id] { return read_instance_properties(*context->state.instances, id); };
  co_return co_await blocking_reply(context, work, 200, request.message.version());
}

asio::awaitable<Response> save_properties_endpoint(Context context, RouteRequest& request, std::string id) {
  auto body = co_await json_body(request, read_server_properties_request);
  if (!body) co_return std::move(body.error());
  // The handler may wait for the folder's properties lock and write a file, so it runs on a worker
  // and does not hold up the coroutine's thread.
  auto work = [&context, &id, &body] { return save_instance_properties(*context->state.instances, id, *body); };
  co_return co_await blocking_reply(context, work, 200, request.message.version());
}

asio::awaitable<Response> online_players_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  // Answered on the coroutine itself, so there is no pool refusal to handle; the history endpoint
  // below goes through the workers.
  co_return reply_of(online_players_reply(*context->state.instances, id), 200, request.message.version());
}

asio::awaitable<Response> player_history_endpoint(Context context, RouteRequest& request, std::string id) {
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  auto work = [&context, &id] { return player_history_reply(*context->state.instances, id); };
  co_return co_await blocking_reply(context, work, 200, request.message.version());
}

}  // namespace

// Builds the shared context and adds the routes to the protected group. Each route's handler holds
// its own reference to the context, so the context lives as long as the handlers do.
void register_instances_routes(AdminRouterBuilder& builder, const AppState& state, InstanceLifecycle lifecycle,
                               LifecycleTimings timings) {
  // Filled in through a mutable pointer first; storing it in the shared context turns it into a
  // pointer to const, so requests cannot change it.
  auto lifecycle_context = std::make_shared<LifecycleContext>();
  lifecycle_context->instances = state.instances;
  lifecycle_context->workers = state.workers;
  lifecycle_context->lifecycle = std::move(lifecycle);
  lifecycle_context->timings = timings;
  const Context context = std::make_shared<const InstancesContext>(InstancesContext{state, lifecycle_context});

  // Updates accept the same three methods on both paths and end in one endpoint, so the method
  // makes no difference to what is changed.
  const std::initializer_list<Method> update_methods{Method::patch, Method::put, Method::post};
  builder.group(RouteGroup::Protected)
      .get("/api/instances", route_to(context, list_endpoint))
      .post("/api/instances", route_to(context, create_endpoint))
      .get("/api/instances/:id", route_to(context, read_endpoint))
      .get("/api/instances/:id/settings", route_to(context, read_endpoint))
      .route(update_methods, "/api/instances/:id", route_to(context, update_endpoint))
      .route(update_methods, "/api/instances/:id/settings", route_to(context, update_endpoint))
      .del("/api/instances/:id", route_to(context, delete_endpoint))
      .post("/api/instances/:id/clone", route_to(context, clone_endpoint))
      .post("/api/instances/:id/start", route_to(context, start_endpoint))
      .post("/api/instances/:id/stop", route_to(context, stop_endpoint))
      .post("/api/instances/:id/restart", route_to(context, restart_endpoint))
      .get("/api/instances/:id/eula", route_to(context, read_eula_endpoint))
      .post("/api/instances/:id/eula", route_to(context, accept_eula_endpoint))
      .get("/api/instances/:id/server-properties", route_to(context, read_properties_endpoint))
      .route({Method::post, Method::put}, "/api/instances/:id/server-properties",
             route_to(context, save_properties_endpoint))
      .get("/api/instances/:id/players/online", route_to(context, online_players_endpoint))
      .get("/api/instances/:id/players/history", route_to(context, player_history_endpoint));
}

}  // namespace dravik::server::web::controllers::instances
