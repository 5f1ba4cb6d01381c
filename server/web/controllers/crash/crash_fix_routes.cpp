/*
 * Applies one crash remediation to an instance and, when asked, restarts its server. The endpoint
 * parses the request and hands it to run_fix on a worker, which resolves the target, takes the
 * operation mark, applies the fix and stops the server. Only a fix whose stop also succeeded sets
 * the restart flag. The endpoint then spawns a detached coroutine that starts the server after the
 * configured delay, and replies without waiting for that start.
 */
#include "server/web/controllers/crash/crash_fix_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <utility>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/services/crash_analyzer/crash_action_json.hpp"
#include "server/services/crash_analyzer/crash_fix.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/background_start.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::crash {

using namespace dravik::server::web::guard;

namespace asio = boost::asio;
namespace analyzer = services::crash_analyzer;

namespace {

// Restart failures are logged under the instance controller's name rather than this controller's.
constexpr std::string_view kRestartLogTarget = "dravik_server::web::controllers::instance_controller";

// Shared by the route and by pending restarts, so it lives until the last of them is done.
struct FixContext {
  AppState state;
  CrashFixRouteOptions options;
};
using Context = std::shared_ptr<const FixContext>;

// restart is true only when the server was stopped here and still has to be started again.
struct FixOutcome {
  std::string message;
  bool restart = false;
};

// An io failure becomes an internal error, and every other kind is blamed on the request.
ApiError fix_error(analyzer::CrashFixError error) {
  if (error.kind == analyzer::CrashFixError::Kind::io) return ApiError::internal(std::move(error.message));
  return ApiError::bad_request(std::move(error.message));
}

// Gathers what the fix needs to know about the instance. The first step that fails decides the
// error: folder, registry entry, then mods context.
std::expected<analyzer::CrashFixTarget, ApiError> fix_target(const AppState& state, const std::string& id) {
  const auto folder = core::model::instance_folder(state.instances->instances_dir(), id);
  if (!folder) return std::unexpected(ApiError::not_found("Instance not found: " + id));
  auto config = state.instances->get_instance(id);
  if (!config) return std::unexpected(instances::api_error_from_registry_error(config.error()));
  auto mods = mods::mods_context_for_instance(state, id);
  if (!mods) return std::unexpected(std::move(mods.error()));
  // An instance without a configured mod loader goes in as "vanilla".
  return analyzer::CrashFixTarget{
      .instance_id = id,
      .instance_dir = *folder,
      .mods = std::move(*mods),
      .game_version = config->minecraft_version,
      .loader = config->mod_loader ? config->mod_loader->type : std::string("vanilla"),
  };
}

// The fix and, when asked, the stop, all under the instance's mark, so no
// backup, restore, clone, map engine or second fix works on it meanwhile.
std::expected<FixOutcome, ApiError> run_fix(const AppState& state, const std::string& id,
                                            const analyzer::CrashFixRequest& request) {
  auto target = fix_target(state, id);
  if (!target) return std::unexpected(std::move(target.error()));
  // Taken once the target is known, and held in a local so that it covers both the fix and the
  // stop.
  auto mark = state.instances->mark_operation(id, instance::OperationKind::crash_fix);
  if (!mark) return std::unexpected(instances::api_error_from_registry_error(mark.error()));
  auto message = analyzer::apply_crash_fix(*state.instances, *target, request.action);
  if (!message) return std::unexpected(fix_error(std::move(message.error())));
  // From here on the fix is applied, so a later failure is told in the message and not returned as
  // an error.
  FixOutcome outcome{std::move(*message), false};
  if (!request.auto_restart) return outcome;
  // The stop is handed this call's own mark. If it fails, restart stays false and the reply
  // reports success with "restarted" false and the reason appended to the message.
  if (auto stopped = state.lifecycle->stop_instance_without_reason(id, &*mark); !stopped) {
    outcome.message += " The server was not restarted: " + stopped.error().message;
    return outcome;
  }
  outcome.restart = true;
  return outcome;
}

// Takes its arguments by value because it is detached and outlives the request that spawned it.
asio::awaitable<void> restart_later(Context context, std::string id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, context->options.restart_delay);
  co_await timer.async_wait(asio::use_awaitable);
  auto started = co_await start_instance_on_workers(context->state.lifecycle, context->state.workers, id);
  // The reply does not wait for this start, so the log is the only place a failure can go.
  if (!started) {
    core::log::logger(kRestartLogTarget)
        ->error("Failed to restart instance {} after crash fix: {}", id, started.error());
  }
}

asio::awaitable<Reply> crash_fix_endpoint(Context context, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    co_return to_response(std::move(caller.error()), version);
  }
  std::string id = path_param(request, "id");
  auto body = co_await json_body(request, analyzer::read_crash_fix_request);
  if (!body) co_return std::move(body.error());
  const AppState& state = context->state;
  auto outcome = co_await run_blocking(*state.workers, [&] { return run_fix(state, id, *body); });
  // The result has two layers: the outer error means the pool did not run the work, the inner one
  // that the fix was refused or failed.
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  if ((*outcome)->restart) {
    asio::co_spawn(co_await asio::this_coro::executor, restart_later(context, id), asio::detached);
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["message"] = std::move((*outcome)->message);
  // True means the server was stopped and a start is scheduled, not that it is already up.
  reply["restarted"] = (*outcome)->restart;
  reply["success"] = true;
  co_return json_response(reply, 200, version);
}

}  // namespace

void register_crash_fix_routes(AdminRouterBuilder& builder, const AppState& state, CrashFixRouteOptions options) {
  auto context = std::make_shared<const FixContext>(FixContext{state, options});
  builder.group(RouteGroup::Protected).post("/api/instances/:id/crash-fix", [context](RouteRequest& request) {
    return crash_fix_endpoint(context, request);
  });
}

}  // namespace dravik::server::web::controllers::crash
