/*
 * Assembles the server's HTTP router from the application state and the hooks start-up provides.
 * build_router() calls admin_routes(), which creates a builder around the session guard and passes
 * it to one registration function after another, then adds the settings for "/" and builds the
 * result. The helpers in the unnamed namespace reshape the state and hooks into the structs that
 * the auth and system areas take instead of the whole state.
 */
#include "server/web/app.hpp"

#include "server/stats/registry_stats_source.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/http/client_assets.hpp"
#include "server/net/cloud_mode.hpp"
#include "server/web/controllers/auth/auth_routes.hpp"
#include "server/web/controllers/backups/backups_routes.hpp"
#include "server/web/controllers/branding/branding_routes.hpp"
#include "server/web/controllers/console/console_routes.hpp"
#include "server/web/controllers/crash/crash_analysis_routes.hpp"
#include "server/web/controllers/files/files_routes.hpp"
#include "server/web/controllers/import/import_routes.hpp"
#include "server/web/controllers/instances/instances_routes.hpp"
#include "server/web/controllers/launcher/launcher_routes.hpp"
#include "server/web/controllers/mods/mods_routes.hpp"
#include "server/web/controllers/packs/packs_routes.hpp"
#include "server/web/controllers/players/players_routes.hpp"
#include "server/web/controllers/settings/settings_routes.hpp"
#include "server/web/controllers/system/system_routes.hpp"
#include "server/web/controllers/world/world_routes.hpp"
#include "server/web/server_control.hpp"

namespace dravik::server::web {

namespace {

// The two pools are told apart here: credential_workers becomes .workers, where the bcrypt flows
// run, and the general workers become .file_workers.
controllers::auth::AuthRoutesContext auth_context(const AppState& state) {
  return controllers::auth::AuthRoutesContext{
      .users = state.users,
      .sessions = state.sessions,
      .login_limiter = state.login_limiter,
      .audit = state.audit,
      .workers = state.credential_workers,
      .file_workers = state.workers,
  };
}

// Sampler and instance source are created once per call and held by shared pointers, so copies of
// the endpoint go on using the same pair.
controllers::system::StatsEndpoint stats_endpoint(const AppState& state) {
  return controllers::system::StatsEndpoint{
      .sampler = std::make_shared<stats::StatsSampler>(),
      .instances = std::make_shared<stats::RegistryStatsSource>(state.instances, state.console),
      .data_dir = state.config->data_dir(),
  };
}

updater::RestartPlan restart_plan(const AppRouterHooks& hooks) {
  updater::RestartPlan plan;
  plan.orderly_shutdown = hooks.orderly_shutdown;
  return plan;
}

// Copies of the endpoint share one Updater and with it the flag behind try_begin_apply(), so a
// second apply is refused whichever copy asks for it. The folder and executable options stay empty
// and are therefore resolved at each apply.
controllers::system::UpdateEndpoint update_endpoint(const AppState& state, const AppRouterHooks& hooks) {
  return controllers::system::UpdateEndpoint{
      .updater = std::make_shared<updater::Updater>(
          updater::UpdaterOptions{.base_url = hooks.update_base_url,
                                  .client = updater::update_client_options(state.outgoing_options)}),
      .workers = state.workers,
      .audit = state.audit,
      .stop_all_instances = hooks.stop_all_instances,
      .restart = restart_plan(hooks),
  };
}

}  // namespace

routing::AdminRouterBuilder admin_routes(const AppState& state, AppRouterHooks hooks) {
  const auto auth = auth_context(state);
  // The guard gets the same session and user stores as the auth routes, so a session revoked by a
  // logout is gone from the store the guard was given.
  routing::AdminRouterBuilder builder(guard::session_route_guard(controllers::auth::auth_guard(auth)));
  controllers::auth::register_auth_routes(builder, auth);
  controllers::system::register_system_routes(builder, stats_endpoint(state), update_endpoint(state, hooks), state.versions);
  controllers::settings::register_settings_routes(builder, state, legacy_control_on_workers(state));
  controllers::instances::register_instances_routes(builder, state, instance_lifecycle_on_workers(state));
  controllers::launcher::register_launcher_routes(builder, state);
  controllers::files::register_files_routes(builder, state);
  controllers::branding::register_branding_routes(builder, state);
  controllers::packs::register_packs_routes(builder, state);
  controllers::mods::register_mods_routes(builder, state);
  controllers::players::register_players_routes(builder, state);
  controllers::backups::register_backups_routes(builder, state);
  controllers::import_::register_import_routes(builder, state);
  controllers::console::register_console_routes(builder, state, hooks.console);
  controllers::world::register_world_routes(builder, state);
  controllers::crash::register_crash_analysis_routes(builder, state);
  controllers::crash::register_crash_fix_routes(builder, state, hooks.crash_fix);
  // Calling an empty std::function throws std::bad_function_call, hence the test; the hook is
  // optional and runs after the areas above have registered.
  if (hooks.register_more) hooks.register_more(builder);
  return builder;
}

std::expected<std::shared_ptr<const routing::Router>, std::string> build_router(const AppState& state, AppRouterHooks hooks) {
  const routing::AdminRouterBuilder builder = admin_routes(state, std::move(hooks));
  routing::RootSettings root;
  // Evaluated once per build: a later change of the cloud setting does not alter a router that
  // already exists.
  root.cloud_mode = net::cloud_mode_enabled(state.config->current_server_config().cloud.enabled);
  // In cloud mode root.assets keeps its default, so the embedded client is not attached to the
  // router.
  if (!root.cloud_mode) root.assets = http::client_asset_server(http::embedded_client_assets());
  return builder.build(root);
}

}  // namespace dravik::server::web
