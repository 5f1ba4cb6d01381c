#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/worker_pool.hpp"
#include "core/model/instance_error.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/web/controllers/settings/pending_restarts.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::controllers::settings;

using namespace dravik::server::web::http;

// How the endpoints start and stop an instance's server; start-up wires the
// registry's start and stop here. An empty member: start answers
// kStartUnavailableMessage, stop does nothing.
struct InstanceLifecycle {
  // Refuses with the registry's error (404, 409 already running, 409 EULA).
  std::function<boost::asio::awaitable<std::expected<void, core::model::InstanceError>>(std::string id)> start;
  // Records the reason ("manual" when none) and returns once the server has
  // stopped (also for an unknown id); an error (500) when it is still alive
  // after the forced kill.
  std::function<boost::asio::awaitable<std::expected<void, core::model::InstanceError>>(
      std::string id, std::optional<std::string> reason)>
      stop;
};

struct LifecycleTimings {
  // Between a restart's stop and its start.
  std::chrono::milliseconds restart_delay{1500};
  // A delete waits for a start or stop in progress to settle, looking again
  // this often, at most settle_limit (an installation may run that long).
  std::chrono::milliseconds settle_poll{50};
  std::chrono::milliseconds settle_limit{std::chrono::minutes(16)};
};

inline constexpr std::string_view kStartUnavailableMessage = "Starting instance servers is not available yet";
inline constexpr std::string_view kRestartingMessage = "Server is restarting...";
// A stop, a delete or a newer restart of the instance came during the wait
// between a restart's stop and its start.
inline constexpr std::string_view kRestartCalledOffMessage =
    "The restart was called off: the server was stopped, deleted or restarted again meanwhile.";
inline constexpr std::string_view kRestartShutdownMessage =
    "The panel is shutting down; the server was not started again.";
inline constexpr std::string_view kManualStopReason = "manual";

struct LifecycleContext {
  std::shared_ptr<instance::InstanceManager> instances;
  std::shared_ptr<core::concurrency::WorkerPool> workers;
  InstanceLifecycle lifecycle;
  LifecycleTimings timings;
  std::shared_ptr<PendingRestarts> restarts = std::make_shared<PendingRestarts>();
};

// POST /api/instances/:id/start: {"ok":true}, or the registry's refusal.
boost::asio::awaitable<Response> start_instance_handler(std::shared_ptr<const LifecycleContext> context,
                                                        std::string id, unsigned http_version);
// POST /api/instances/:id/stop: voids a pending restart, stops with reason
// "manual": {"ok":true}, or 500 with the message when the server outlived
// its kill.
boost::asio::awaitable<Response> stop_instance_handler(std::shared_ptr<const LifecycleContext> context,
                                                       std::string id, unsigned http_version);
// POST /api/instances/:id/restart: 404 for an unknown id; else stops (no
// reason; 500 with the message and no start when the server outlived its
// kill), starts again restart_delay later and answers as start does: the
// start's refusal (409 EULA, ...) or {"message":"Server is restarting...",
// "ok":true}. A stop, delete or newer restart during the wait calls the
// start off (409 kRestartCalledOffMessage).
boost::asio::awaitable<Response> restart_instance_handler(std::shared_ptr<const LifecycleContext> context,
                                                          std::string id, unsigned http_version);
// DELETE /api/instances/:id: bare 404 "Instance not found" for an unknown
// id. Voids a pending restart, waits for a start in progress to settle and
// stops the server, removes the instance (registry, port, folder), and stops
// a server whose start slipped in meanwhile, so none runs in a removed
// folder. 204 without a body; 500 when the folder cannot be removed, or
// when the server outlived its kill (then nothing is removed).
boost::asio::awaitable<Response> delete_instance_handler(std::shared_ptr<const LifecycleContext> context,
                                                         std::string id, unsigned http_version);

}  // namespace dravik::server::web::controllers::instances
