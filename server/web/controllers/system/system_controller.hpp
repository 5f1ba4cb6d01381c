#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/concurrency/worker_pool.hpp"
#include "server/audit/audit_log.hpp"
#include "server/updater/restart_task.hpp"
#include "server/updater/updater.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

inline constexpr std::string_view kNoUpdateMessage = "No updates available";
inline constexpr std::string_view kUpdateAppliedMessage = "Server updated. Restarting...";

// What the update endpoints need; built once at start-up.
struct UpdateEndpoint {
  std::shared_ptr<updater::Updater> updater;
  // The outgoing requests, digest and file writes run here, off the event loop.
  std::shared_ptr<core::concurrency::WorkerPool> workers;
  std::shared_ptr<audit::AuditLog> audit;
  // Stops every registered instance one after the other (list order, no
  // reason, each stop awaited, outcomes ignored).
  std::function<boost::asio::awaitable<void>()> stop_all_instances;
  updater::RestartPlan restart;
};

// GET /api/system/update/check: 200 {"currentVersion","manifest","updateAvailable"}
// or 500 with the check's error.
boost::asio::awaitable<Response> check_update_handler(const UpdateEndpoint& endpoint, unsigned http_version = 11);

// POST /api/system/update/apply for the signed-in `username` (which must
// outlive the call). One apply at a
// time (409). In order: manifest (500 on error, 400 when nothing is newer),
// audit line, download and verification (500, servers untouched), stopping
// every instance, the swap (500), then 200 {"message","ok"} with the restart
// scheduled after the plan's delay.
boost::asio::awaitable<Response> apply_update_handler(const UpdateEndpoint& endpoint, const std::string& username,
                                                      unsigned http_version = 11);

}  // namespace dravik::server::web::controllers::system
