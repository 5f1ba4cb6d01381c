#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/config/environment.hpp"
#include "server/web/controllers/settings/settings_flow.hpp"
#include "server/web/http/http_message.hpp"
#include "server/web/routing/router.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The legacy single server's process, as start-up wires it. Every member
// may be left empty: start then answers kLegacyControlMissingMessage, stop
// does nothing, the status shows a stopped server with no exit code.
struct LegacyServerControl {
  // Starts the server; the error is the process manager's sentence
  // ("Server is already running", "No server.jar found at ...").
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> start;
  // Stops the server and returns once it has stopped (or was not running).
  std::function<boost::asio::awaitable<void>()> stop;
  std::function<bool()> running;
  // The last exit code; -1 when none is known.
  std::function<std::int32_t()> exit_code;
};

inline constexpr std::string_view kLegacyControlMissingMessage = "The legacy server cannot be controlled yet";

// GET /api/config and /api/settings: 200 with the settings object.
boost::asio::awaitable<Response> get_config_handler(SettingsContext context, unsigned http_version = 11);

// POST, PUT and PATCH /api/config and /api/settings, for the buffered
// request: the JSON body reader's refusal, 400 for a refused loader or
// property, 500 when a file could not be written, else 200 {"ok":true}.
boost::asio::awaitable<Response> update_config_handler(SettingsContext context, Request request);

// GET /api/status: 200 with the active instance, or the legacy status.
Response get_status_handler(const SettingsContext& context, const LegacyServerControl& legacy,
                            unsigned http_version = 11);

// POST /api/server/start: 200 {"ok":true,"running":true}, or 409 with the
// process manager's sentence.
boost::asio::awaitable<Response> start_server_handler(LegacyServerControl legacy, unsigned http_version = 11);

// POST /api/server/stop: waits for the stop, then 200 {"ok":true,"running":false}.
boost::asio::awaitable<Response> stop_server_handler(LegacyServerControl legacy, unsigned http_version = 11);

// The context over AppState's handles.
SettingsContext settings_context(const AppState& state, config::EnvLookup env = config::read_process_env);

// Registers the routes above in the protected group.
void register_settings_routes(AdminRouterBuilder& builder, const AppState& state, LegacyServerControl legacy,
                              config::EnvLookup env = config::read_process_env);

}  // namespace dravik::server::web::controllers::settings
