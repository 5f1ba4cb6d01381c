/*
 * Turns an area request into forceload commands on a running server's console and takes them back
 * later. generate_area plans the area, drops the stale tiles, counts the chunks in the shared
 * ledger and sends the adds itself; schedule_release then chains two timer steps that pass the
 * flush and the removes to the worker pool. A shared Release carries what those steps need, so
 * they use neither the request nor AppState. The hold has to come before the adds, and the removes
 * cover only what the ledger hands back.
 */
#include "server/web/controllers/world/generate_area.hpp"

#include <memory>
#include <utility>

#include "core/log/logging.hpp"
#include "server/process/process_stop.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/world/area_plan.hpp"
#include "server/web/controllers/world/tile_invalidation.hpp"
#include "server/web/controllers/world/world_log.hpp"

namespace dravik::server::web::controllers::world {
namespace {

using services::live_map::ForceArea;

constexpr std::string_view kOffline = "Server is offline. Boot the server first to explore terrain.";
constexpr std::string_view kFlushCommand = "save-all flush";

// What the flush and the release need once the request is gone.
struct Release {
  std::string id;
  // Shared, so the object outlives the delays even if the registry drops its own pointer
  // meanwhile.
  std::shared_ptr<process::ProcessManager> process;
  process::ProcessTimings timings;
  // The same areas that were held in the ledger, so that each hold is matched by one release.
  std::vector<ForceArea> areas;
  std::shared_ptr<services::live_map::ForcedChunkLedger> ledger;
  std::shared_ptr<core::concurrency::WorkerPool> workers;
};

// Console writes wait their turn behind other writers, so they go to the
// worker pool, never onto the timer's thread.
void send_on_workers(const Release& release, std::vector<std::string> commands) {
  if (commands.empty()) return;
  // One task carries the whole list, which keeps the commands in order. It copies the pointer and
  // the timings rather than referring to `release`, which may be gone when a worker gets to it.
  auto send = [process = release.process, timings = release.timings, commands = std::move(commands)] {
    for (const auto& command : commands) (void)process::send_command(*process, command, timings);
  };
  if (auto queued = release.workers->submit(std::move(send)); !queued) {
    core::log::logger(kWorldLogTarget)
        ->warn("[WorldMap] Could not send the map's console commands to '{}': {}", release.id,
               core::concurrency::describe(queued.error()));
  }
}

// Gives up this call's holds and sends a remove for each area the ledger returns. If two calls
// hold the same chunk, the first release leaves it forced and the last one removes it. When
// nothing comes back, no task is queued.
void release_chunks(const std::shared_ptr<const Release>& release) {
  std::vector<std::string> commands;
  for (const auto& area : release->ledger->release(release->id, release->areas)) {
    commands.push_back(services::live_map::forceload_command("remove", area));
  }
  send_on_workers(*release, std::move(commands));
}

// The flush after flush_delay, then the release of this call's chunks after release_delay.
void schedule_release(const AppState& state, std::shared_ptr<const Release> release) {
  // The calls object outlives every call it runs; holding it from one would
  // keep it alive past the panel's end.
  runtime::DelayedCalls* calls = state.delayed_calls.get();
  // Copied out now because the callbacks run when `state` may no longer be there to read.
  const auto release_delay = state.live_map_timings.release_delay;
  // The second delay starts when the first step runs, so the two add up: with delays of 5 s and 10
  // s, the flush is queued after 5 s and the removes after about 15 s.
  calls->after(state.live_map_timings.flush_delay, [calls, release_delay, release] {
    send_on_workers(*release, {std::string(kFlushCommand)});
    // Reached whether or not the flush could be queued, so a refused flush does not leave the
    // ledger's counts standing.
    calls->after(release_delay, [release] { release_chunks(release); });
  });
}

}  // namespace

// The refusals come in a fixed order, 400 for the area, 404 for the id, 409 for an offline server,
// and all of them precede the first side effect.
std::expected<GenerateAreaResult, routing::ApiError> generate_area(const AppState& state, std::string_view id,
                                                                   const GenerateAreaRequest& request) {
  auto plan = plan_area(request);
  if (!plan) return std::unexpected(routing::ApiError::bad_request(std::move(plan.error())));
  if (auto known = state.instances->get_instance(id); !known) {
    return std::unexpected(instances::api_error_from_registry_error(known.error()));
  }
  auto process = state.instances->get_process(id);
  // Both are required: a process may exist while the instance is still starting or stopping.
  if (!process || state.instances->phase(id) != instance::InstancePhase::running) {
    return std::unexpected(routing::ApiError::conflict(std::string(kOffline)));
  }
  state.instances->touch_activity(id);
  delete_region_tiles(state.instances->instances_dir() / id, plan->regions);
  core::log::logger(kWorldLogTarget)
      ->info("[WorldMap] Dispatched chunk generation for '{}' ({} commands) -> {}", id, plan->areas.size(),
             plan->label);

  auto release = std::make_shared<Release>();
  release->id = std::string(id);
  release->process = process;
  // Without a lifecycle the default timings stay in place.
  if (state.lifecycle) release->timings = state.lifecycle->services().timings;
  release->ledger = state.forced_chunks;
  release->workers = state.workers;
  // Counted before they are sent, so a release of an overlapping call that
  // falls in between leaves them forced.
  state.forced_chunks->hold(id, plan->areas);
  // The results are dropped, so a command that fails does not fail the request, and the areas stay
  // held until the scheduled release.
  for (const auto& area : plan->areas) {
    (void)process::send_command(*process, services::live_map::forceload_command("add", area), release->timings);
  }
  // Moved only now, since the hold and the loop above still read the plan's areas. The count is
  // taken before `release` itself is moved away.
  release->areas = std::move(plan->areas);
  const std::uint64_t batches = release->areas.size();
  schedule_release(state, std::move(release));

  GenerateAreaResult result;
  result.batches = batches;
  // Only the plan's areas were moved out; its label and regions are still whole here.
  result.message = "Chunk generation scheduled for " + plan->label;
  result.regions = std::move(plan->regions);
  return result;
}

nlohmann::ordered_json generate_area_json(const GenerateAreaResult& result) {
  // Starts as an explicit array, so a result without regions is written as [] and not as null.
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  // A braced list of pairs that begin with a string becomes an object, for example {"rx": -1,
  // "rz": 0}.
  for (const auto& region : result.regions) regions.push_back({{"rx", region.rx}, {"rz", region.rz}});
  return nlohmann::ordered_json{
      {"batches", result.batches}, {"message", result.message}, {"ok", true}, {"regions", std::move(regions)}};
}

}  // namespace dravik::server::web::controllers::world
