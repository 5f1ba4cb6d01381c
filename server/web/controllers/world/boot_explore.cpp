/*
 * Prepares an instance's real server for map exploration and queues its start without waiting for
 * it. boot_and_explore does the checks first, then ends the map engines, writes the EULA and the
 * seed, and only then looks at the phase to decide whether a start is needed. The start runs on
 * the worker pool, so the caller gets its reply at once and later failures travel through the
 * instance registry instead.
 */
#include "server/web/controllers/world/boot_explore.hpp"

#include <filesystem>
#include <string>

#include "core/log/logging.hpp"
#include "core/model/instance_error.hpp"
#include "server/instance/eula.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/world/level_seed_file.hpp"
#include "server/web/controllers/world/world_log.hpp"

namespace dravik::server::web::controllers::world {
namespace {

constexpr std::string_view kRunning = "Server is already running and ready for live exploration.";
constexpr std::string_view kStarting = "Server is booting up for live world exploration.";

nlohmann::ordered_json boot_reply(std::string_view message, std::string_view status) {
  return nlohmann::ordered_json{{"message", message}, {"ok", true}, {"status", status}};
}

void start_in_background(const AppState& state, const std::string& id) {
  // Nobody waits for this start: its failure, refusals included, is left in
  // the instance's view for the map screen's poll. An earlier failure goes
  // first, so the poll never reads it as this boot's.
  state.instances->clear_start_failure(id);
  // The task can run after the request is gone, so it holds its own copies of the lifecycle
  // pointer and the id and captures nothing from `state`.
  auto boot = [lifecycle = state.lifecycle, id] {
    if (auto started = lifecycle->start_instance(id); !started) {
      core::log::logger(kWorldLogTarget)->error("[WorldMap Boot] Failed to start instance {}: {}", id,
                                                started.error().message);
      // Goes through the lifecycle's registry because the task has no AppState to reach one by.
      lifecycle->registry()->record_start_failure(id, started.error().message);
    }
  };
  // A refused task never runs, so its own failure branch cannot report anything; the refusal is
  // recorded here in its place.
  if (auto queued = state.workers->submit(std::move(boot)); !queued) {
    const std::string sentence(core::concurrency::describe(queued.error()));
    core::log::logger(kWorldLogTarget)->error("[WorldMap Boot] Failed to start instance {}: {}", id, sentence);
    state.instances->record_start_failure(id, sentence);
  }
}

}  // namespace

std::expected<nlohmann::ordered_json, routing::ApiError> boot_and_explore(const AppState& state, std::string_view id,
                                                                          const BootAndExploreRequest& request) {
  std::string seed;
  // Checked before anything is touched: a bad seed answers 400 even when the id is unknown too. A
  // blank seed trims to the empty text, which skips the write below just as an absent one does.
  if (request.seed) {
    auto checked = checked_level_seed(*request.seed);
    if (!checked) return std::unexpected(routing::ApiError::bad_request(std::move(checked.error())));
    seed = std::move(*checked);
  }
  const std::string instance_id(id);
  // An unknown id returns here, before any engine is ended or file written.
  if (auto known = state.instances->get_instance(id); !known) {
    return std::unexpected(instances::api_error_from_registry_error(known.error()));
  }
  // A headless engine in the live folder would put its own settings back
  // over the seed and hold the folder against the start.
  if (state.preview_sessions) state.preview_sessions->end_instance_engines(id);
  auto log = core::log::logger(kWorldLogTarget);
  // Failing to write the EULA or the seed is only logged, and the boot goes on.
  if (auto eula = instance::write_eula_accepted(*state.instances, instance_id); !eula) {
    log->warn("[WorldMap Boot] Could not accept the EULA of {}: {}", id, eula.error().message);
  }
  if (!seed.empty()) {
    const auto rel = std::filesystem::path(instances::kServerFolder) / "server.properties";
    if (auto written = set_level_seed(*state.instances->properties_locks(), state.instances->instances_dir() / id, rel,
                                      seed);
        !written) {
      log->warn("[WorldMap Boot] Could not set the seed of {}: {}", id, written.error());
    }
  }
  // Read after the file writes, so a seed is written even for a server that is already up. Neither
  // phase queues a second start.
  const auto phase = state.instances->phase(id);
  if (phase == instance::InstancePhase::running || phase == instance::InstancePhase::starting) {
    return boot_reply(kRunning, "running");
  }
  start_in_background(state, instance_id);
  return boot_reply(kStarting, "starting");
}

}  // namespace dravik::server::web::controllers::world
