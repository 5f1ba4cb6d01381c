#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/web/controllers/console/console_session.hpp"
#include "server/updater/manifest_fetch.hpp"
#include "server/web/controllers/crash/crash_fix_routes.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web {

// What the routes need that start-up provides besides the application state.
struct AppRouterHooks {
  // Stops every registered instance (no reason, one after the other); used
  // by the self-update before it swaps the executable.
  std::function<boost::asio::awaitable<void>()> stop_all_instances;
  // The orderly shutdown that precedes the self-update's restart.
  std::function<boost::asio::awaitable<void>()> orderly_shutdown;
  // Registers the routes of areas wired outside this file.
  std::function<void(routing::AdminRouterBuilder&)> register_more;
  // The console sockets' waits and limits.
  controllers::console::ConsoleSettings console;
  // The crash fix's restart delay.
  controllers::crash::CrashFixRouteOptions crash_fix;
  // Where the self-update looks for releases.
  std::string update_base_url = std::string(updater::kUpdateBaseUrl);
};

// Every route of the areas built so far, in their groups: one call per
// controller area.
routing::AdminRouterBuilder admin_routes(const AppState& state, AppRouterHooks hooks);

// Builds the admin router from a copy of the state: the routes above, "/"
// and the fallbacks.
std::expected<std::shared_ptr<const routing::Router>, std::string> build_router(const AppState& state, AppRouterHooks hooks);

}  // namespace dravik::server::web
