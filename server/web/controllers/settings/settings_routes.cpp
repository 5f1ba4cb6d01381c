/*
 * Puts the settings, the status and the legacy server's start and stop on HTTP routes.
 * Registration builds one context from AppState, and the route lambdas capture copies of it that
 * share the same handles. Settings requests do file work and therefore go through run_blocking to
 * the worker pool, while the status is answered in place. The coroutine handlers take their
 * context or control by value, so it lives in their own frame across each suspension.
 */
#include "server/web/controllers/settings/settings_routes.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;

namespace {

// Start and stop pass the new state; a settings update passes nullopt, and the member is then left
// out.
Response ok_reply(std::optional<bool> running, unsigned version) {
  nlohmann::json body{{"ok", true}};
  if (running) body["running"] = *running;
  return json_response(body, 200, version);
}

LegacyProcessState legacy_state(const LegacyServerControl& legacy) {
  // Calling an empty std::function throws std::bad_function_call, so each one is tested before
  // use.
  return LegacyProcessState{
      .running = legacy.running ? legacy.running() : false,
      .exit_code = legacy.exit_code ? legacy.exit_code() : -1,
  };
}

}  // namespace

asio::awaitable<Response> get_config_handler(SettingsContext context, unsigned version) {
  // Reading, and perhaps creating, server.properties is file work.
  auto work = [&context] { return read_settings(context); };
  auto settings = co_await run_blocking(*context.workers, work);
  if (!settings) co_return pool_refusal(settings.error(), version);
  co_return json_response(*settings, 200, version);
}

asio::awaitable<Response> update_config_handler(SettingsContext context, Request request) {
  const unsigned version = request.version();
  auto body = read_json_body(request, read_config_update);
  // The error is already a finished response, so it goes out as it is.
  if (!body) co_return std::move(body.error());
  // Checked before the pool is involved, so a refused update costs no worker and changes no file.
  auto update = check_config_update(std::move(*body));
  if (!update) co_return to_response(std::move(update.error()), version);

  auto work = [&context, &update] { return apply_config_update(context, *update); };
  auto applied = co_await run_blocking(*context.workers, work);
  // Two results are nested: the outer one tells whether the pool ran the work, the inner one
  // whether the update succeeded. The outer must be tested first, because a refused run holds no
  // inner result to look at.
  if (!applied) co_return pool_refusal(applied.error(), version);
  if (!*applied) co_return to_response(std::move(applied->error()), version);
  co_return ok_reply(std::nullopt, version);
}

Response get_status_handler(const SettingsContext& context, const LegacyServerControl& legacy, unsigned version) {
  return json_response(render_status(context, legacy_state(legacy)), 200, version);
}

asio::awaitable<Response> start_server_handler(LegacyServerControl legacy, unsigned version) {
  if (!legacy.start) co_return to_response(ApiError::internal(std::string(kLegacyControlMissingMessage)), version);
  // The callable sits in this frame, so what it captured outlives the awaitable it returned.
  auto started = co_await legacy.start();
  if (!started) co_return to_response(ApiError::conflict(std::move(started.error())), version);
  co_return ok_reply(true, version);
}

asio::awaitable<Response> stop_server_handler(LegacyServerControl legacy, unsigned version) {
  // With no stop function there is nothing to wait for, and the reply is the same as after a real
  // stop.
  if (legacy.stop) co_await legacy.stop();
  co_return ok_reply(false, version);
}

SettingsContext settings_context(const AppState& state, config::EnvLookup env) {
  return SettingsContext{
      .config = state.config,
      .instances = state.instances,
      .console = state.console,
      .bom = state.bom,
      .workers = state.workers,
      .properties_locks = state.instances ? state.instances->properties_locks()
                                          : std::make_shared<process::PropertiesLocks>(),
      .env = std::move(env),
  };
}

void register_settings_routes(AdminRouterBuilder& builder, const AppState& state, LegacyServerControl legacy,
                              config::EnvLookup env) {
  const SettingsContext context = settings_context(state, std::move(env));
  const auto read = with_current_user([context](Request request, ConnectionInfo, CurrentUser) {
    return get_config_handler(context, request.version());
  });
  const auto update = with_current_user([context](Request request, ConnectionInfo, CurrentUser) {
    return update_config_handler(context, std::move(request));
  });
  // One list and one pair of handlers serve both paths, so /api/config and /api/settings behave
  // alike.
  const std::initializer_list<Method> update_methods{Method::post, Method::put, Method::patch};
  builder.group(RouteGroup::Protected)
      .get("/api/config", read)
      .route(update_methods, "/api/config", update)
      .get("/api/settings", read)
      .route(update_methods, "/api/settings", update)
      .get("/api/status",
           with_current_user([context, legacy](Request request, ConnectionInfo,
                                               CurrentUser) -> asio::awaitable<Response> {
             // The status handler returns a plain Response; co_return wraps it in the awaitable
             // this lambda declares.
             co_return get_status_handler(context, legacy, request.version());
           }))
      .post("/api/server/start", with_current_user([legacy](Request request, ConnectionInfo, CurrentUser) {
              return start_server_handler(legacy, request.version());
            }))
      .post("/api/server/stop", with_current_user([legacy](Request request, ConnectionInfo, CurrentUser) {
              return stop_server_handler(legacy, request.version());
            }));
}

}  // namespace dravik::server::web::controllers::settings
