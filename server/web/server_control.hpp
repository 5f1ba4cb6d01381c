#pragma once

#include "server/app_state.hpp"
#include "server/web/controllers/instances/instance_lifecycle.hpp"
#include "server/web/controllers/settings/settings_routes.hpp"

namespace dravik::server::web {

// The blocking start and stop operations, run on the state's workers so the
// event loop never waits for an installation or a server's shutdown.
controllers::instances::InstanceLifecycle instance_lifecycle_on_workers(const AppState& state);
controllers::settings::LegacyServerControl legacy_control_on_workers(const AppState& state);

// Stops every instance's server and the legacy server, all at once; returns
// when each stop has finished.
boost::asio::awaitable<void> stop_every_server(const AppState& state);

}  // namespace dravik::server::web
