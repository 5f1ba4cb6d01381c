#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "server/app_state.hpp"
#include "server/web/controllers/launcher/wakeup_request.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

// The stored stop reason of a server the idle watcher put to sleep.
inline constexpr std::string_view kSleepingReason = "idle";
inline constexpr std::string_view kWakeLimited = "Too many wakeup attempts. Retry in {}s.";

// Chooses the instance (host name, external port, the public port's owner,
// the active instance) and answers at once: running, already waking, or
// sleeping, whose start is handed to the workers by the one request that
// added it to the waking set. 404 when no instance is found, 409 when it is
// stopped for another reason than idling.
std::expected<nlohmann::json, ApiError> wake_instance(const AppState& state, const WakeupRequest& request);

}  // namespace dravik::server::web::controllers::launcher
