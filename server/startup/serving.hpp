#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/multiplexer/multiplexer.hpp"
#include "server/runtime/periodic_task.hpp"
#include "server/runtime/shutdown_gate.hpp"
#include "server/updater/manifest_fetch.hpp"
#include "server/web/http/http_listener.hpp"

namespace dravik::server::startup {

// What the start-up task holds while the panel serves, and stops at shutdown.
struct Serving {
  // The ports of the game-port relay's connections to the admin listener.
  std::shared_ptr<net::RelayPortRegistry> relay_ports = std::make_shared<net::RelayPortRegistry>();
  std::shared_ptr<web::http::HttpServer> admin;
  std::shared_ptr<multiplexer::Multiplexer> multiplexer;
  std::shared_ptr<runtime::ShutdownGate> gate;
  std::shared_ptr<runtime::PeriodicTask> cleanup;
  std::shared_ptr<runtime::PeriodicTask> backup_scheduler;
  std::shared_ptr<runtime::PeriodicTask> idle_shutdown;
  std::shared_ptr<runtime::PeriodicTask> import_staging_cleanup;
  // The idle check of the warm map engines.
  std::shared_ptr<runtime::PeriodicTask> warm_reaper;
  // Stops every server the panel runs; empty while none can run.
  std::function<boost::asio::awaitable<void>()> stop_servers;
  // Stops removing what killed installs and deletes left (the rest waits for
  // the next start).
  std::function<void()> stop_leftover_removal;
  std::atomic<bool> finished{false};
};

// Builds the router, binds the admin listener on 127.0.0.1 at webPort and
// serves on it, starts the background work and logs the ready line. The
// error (the router cannot be built, the port cannot be bound) ends start-up
// before anything listens. Each admin connection and each game-port
// listener runs on a loop from `connection_loops` (none: on `executor`).
// The self-update looks for releases at `update_base_url`.
std::expected<std::shared_ptr<Serving>, std::string> start_serving(
    const boost::asio::any_io_executor& executor, const AppState& state,
    multiplexer::LoopSource connection_loops = {},
    const std::string& update_base_url = std::string(updater::kUpdateBaseUrl));

// The orderly shutdown: the background tasks are stopped, listeners closed
// and the gate shut first, so nothing new arrives and no server starts, then
// the servers are stopped.
// A second call does nothing.
boost::asio::awaitable<void> shut_down(Serving& serving);

}  // namespace dravik::server::startup
