/*
 * Answers a wake request without waiting for the server to start. choose picks the instance,
 * wake_instance sorts it by its present state, and start_in_background queues the start on the
 * workers. The registry's waking set ties these together: an id is added before its start is
 * queued and removed when the start returns or cannot be queued. While it is there, further
 * requests for a stopped server are told it is starting.
 */
#include "server/web/controllers/launcher/wakeup.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/host_lookup.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

namespace {

constexpr const char* kWakeupLogTarget = "dravik_server::launcher";
constexpr std::string_view kNoInstance = "No server instance available to wake — start it from the admin panel.";
constexpr std::string_view kNotSleeping =
    "Server '{}' is stopped and not in idle/sleep mode — start it from the admin panel.";
constexpr std::string_view kAlreadyRunning = "Server is already running";
constexpr std::string_view kStartingUp = "Server is currently starting up";
constexpr std::string_view kInitiated = "Server wakeup initiated";

// Each step that finds nothing falls through to the next: a host name of blanks is skipped after
// trimming, and an unknown port moves on to the configured public port. An unmatched address can
// therefore still reach the active instance.
std::optional<core::model::InstanceConfig> choose(const AppState& state, const WakeupRequest& request) {
  const auto& registry = *state.instances;
  const std::int32_t public_port = state.config->current_server_config().public_port;
  if (request.hostname) {
    const std::string host = core::text::trim(*request.hostname);
    if (!host.empty()) {
      if (auto found = instance::find_instance_by_hostname(registry, host)) return found;
    }
  }
  if (request.port) {
    if (auto found = registry.find_instance_by_external_port(*request.port)) return found;
  }
  if (auto found = registry.find_instance_by_external_port(public_port)) return found;
  return registry.active_instance();
}

nlohmann::json waking_reply(const std::string& id, std::string_view message) {
  return nlohmann::json{{"instanceId", id}, {"message", message}, {"ok", true}, {"ready", false}, {"waking", true}};
}

// The start runs on the workers; the id leaves the waking set when it
// returns, or at once when the pool refuses it.
void start_in_background(const AppState& state, const core::model::InstanceConfig& instance) {
  // The worker may run after the request's objects are gone, so it captures copies of these and of
  // the id instead of references to state or instance.
  auto registry = state.instances;
  auto lifecycle = state.lifecycle;
  const std::string id = instance.id;
  auto queued = state.workers->submit([registry, lifecycle, id] {
    auto started = lifecycle->start_instance(id);
    // The id is erased before the result is looked at, so a failed start frees it too. Left
    // behind, it would have later requests told that a start is under way when none is.
    registry->waking().erase(id);
    if (!started) {
      core::log::logger(kWakeupLogTarget)->error("Wakeup start failed for instance {}: {}", id,
                                           core::model::fmt_instance_error(started.error()));
    }
  });
  if (!queued) {
    registry->waking().erase(id);
    core::log::logger(kWakeupLogTarget)->error("Wakeup start failed for instance {}: {}", id,
                                         core::concurrency::describe(queued.error()));
    return;
  }
  core::log::logger(kWakeupLogTarget)->info("Wakeup request: starting instance '{}' ({})", instance.name, id);
}

}  // namespace

std::expected<nlohmann::json, ApiError> wake_instance(const AppState& state, const WakeupRequest& request) {
  auto chosen = choose(state, request);
  if (!chosen) return std::unexpected(ApiError::not_found(std::string(kNoInstance)));
  auto& registry = *state.instances;
  const std::string& id = chosen->id;
  if (registry.is_instance_running(id)) {
    registry.touch_activity(id);
    // Readiness is read once, so the message, ready and waking agree within one reply: a running
    // server that is not ready is "currently starting up" with waking true.
    const bool ready = registry.is_instance_ready(id);
    return nlohmann::json{{"alreadyRunning", true},
                          {"instanceId", id},
                          {"message", ready ? kAlreadyRunning : kStartingUp},
                          {"ok", true},
                          {"ready", ready},
                          {"waking", !ready}};
  }
  // Tested before operation_conflict, so a repeated request during a wakeup gets this reply and
  // not a 409.
  if (registry.waking().contains(id)) return waking_reply(id, kStartingUp);
  if (auto busy = registry.operation_conflict(id)) return std::unexpected(ApiError::conflict(std::move(busy->message)));
  auto fresh = registry.get_instance(id);
  if (!fresh || fresh->last_shutdown_reason != kSleepingReason) {
    return std::unexpected(ApiError::conflict(fmt::format(fmt::runtime(kNotSleeping), chosen->name)));
  }
  // Two requests can both pass the contains test above; insert returns true for one of them, which
  // queues the start, and both get the same reply. The insert has to precede the queueing, or a
  // quick worker could erase the id before it was added and leave it in the set.
  if (registry.waking().insert(id)) start_in_background(state, *chosen);
  return waking_reply(id, kInitiated);
}

}  // namespace dravik::server::web::controllers::launcher
