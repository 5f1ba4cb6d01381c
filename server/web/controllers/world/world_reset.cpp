/*
 * Wipes an instance's worlds and map caches, sets the new level seed and, if wanted, has the
 * server started again later. Seed, instance, operation mark and mount points are checked before
 * the server is stopped, so a refusal there leaves the worlds in place. The collected paths are
 * then removed in order and the seed is written while the mark is still held. A failed removal
 * ends the reset, whereas a failed seed write is only logged.
 */
#include "server/web/controllers/world/world_reset.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/server_properties.hpp"
#include "server/instance/instance_mounts.hpp"
#include "server/services/preview/engine_files.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/world/level_seed_file.hpp"
#include "server/web/controllers/world/world_log.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotStopped = "Server did not stop; world not wiped";
constexpr std::string_view kWorldFolder = "world";
constexpr std::string_view kPropertiesFile = "server.properties";
constexpr std::string_view kLevelNameKey = "level-name";

// The server folder relative to the instance folder: "server" when it
// exists, else the instance folder itself ("").
stdfs::path server_rel(const stdfs::path& instance_dir) {
  // The empty path works in the joins below: joined with "world" it is just "world" in the
  // instance folder.
  if (core::fs::lstat_beneath(instance_dir, instances::kServerFolder)) return instances::kServerFolder;
  return {};
}

// The world the server's `level-name` names, when it is one plain name
// beneath the server folder; a path or ".." is not touched.
std::optional<std::string> named_world(const stdfs::path& instance_dir, const stdfs::path& server) {
  auto bytes = services::preview::read_file_beneath(instance_dir, server / kPropertiesFile, kMaxPropertiesFileBytes);
  // A file that cannot be read or is not there simply means no further world to wipe.
  if (!bytes || !*bytes) return std::nullopt;
  const auto name = core::model::last_property_value(**bytes, kLevelNameKey);
  // "world" is left out because wiped_paths lists it anyway; "." would name the whole server
  // folder and ".." its parent.
  if (!name || name->empty() || *name == "." || *name == ".." || *name == kWorldFolder) return std::nullopt;
  // A slash would reach beyond a single folder, and a NUL would cut the name short in system
  // calls.
  if (name->find('/') != std::string_view::npos || name->find('\0') != std::string_view::npos) {
    core::log::logger(kWorldLogTarget)
        ->warn("[WorldMap Reset] level-name {:?} is not a folder of the server; it is left alone", *name);
    return std::nullopt;
  }
  return std::string(*name);
}

// Everything the reset removes, beneath the instance folder, worlds first.
std::vector<stdfs::path> wiped_paths(const stdfs::path& instance_dir) {
  const stdfs::path server = server_rel(instance_dir);
  std::vector<stdfs::path> paths{server / kWorldFolder};
  // Without a server folder the first entry is already this path. With one, and level-name
  // "alpha", the list is server/world, world, server/alpha and then the two cache folders.
  if (!server.empty()) paths.emplace_back(kWorldFolder);
  if (auto named = named_world(instance_dir, server)) paths.push_back(server / *named);
  paths.push_back(stdfs::path(".cache") / "world-tiles");
  paths.push_back(stdfs::path(".cache") / "world-seeds");
  return paths;
}

// The first path that could not be removed, as the 500's sentence.
std::optional<std::string> remove_all(const stdfs::path& instance_dir, const std::vector<stdfs::path>& paths) {
  auto log = core::log::logger(kWorldLogTarget);
  // Stops at the first failure. As worlds precede the caches in the list, a world that cannot be
  // removed leaves the caches untouched.
  for (const auto& rel : paths) {
    if (!core::fs::lstat_beneath(instance_dir, rel)) continue;
    const stdfs::path full = instance_dir / rel;
    if (rel.begin()->string() != ".cache") log->info("[WorldMap Reset] Removing world directory {}", full.string());
    auto removed = core::fs::remove_beneath(instance_dir, rel);
    // A path that vanished between the lookup above and the removal counts as removed.
    if (!removed && removed.error().errno_value != ENOENT) {
      return fmt::format("Could not remove {}: {}", full.string(), removed.error().message);
    }
  }
  return std::nullopt;
}

// The callback runs after the delay, when the request may be over, so it captures its own copies
// of the handles and the id rather than a reference to state. The start itself is passed to the
// workers instead of running in the delayed call, and its result is dropped, as the reply does not
// wait for it.
void restart_later(const AppState& state, const std::string& id) {
  state.delayed_calls->after(state.live_map_timings.reset_restart_delay,
                             [lifecycle = state.lifecycle, workers = state.workers, id] {
                               (void)workers->submit([lifecycle, id] { (void)lifecycle->start_instance(id); });
                             });
}

// The rebooting flag says that a start has been scheduled, not that the server is up.
nlohmann::ordered_json reset_reply(const std::string& seed, bool rebooting) {
  return nlohmann::ordered_json{{"message", fmt::format("World wiped and reset with seed '{}'.", seed)},
                                {"ok", true},
                                {"rebooting", rebooting},
                                {"seed", seed}};
}

}  // namespace

std::expected<nlohmann::ordered_json, routing::ApiError> reset_world_seed(const AppState& state, std::string_view id,
                                                                          const ResetWorldSeedRequest& request) {
  // The checked value, not the raw request text, is what gets written and named in the reply.
  auto seed = checked_level_seed(request.seed);
  if (!seed) return std::unexpected(routing::ApiError::bad_request(std::move(seed.error())));
  const std::string instance_id(id);
  const auto known = state.instances->get_instance(id);
  if (!known) return std::unexpected(instances::api_error_from_registry_error(known.error()));
  if (state.preview_sessions) state.preview_sessions->end_instance_engines(id);
  // Held from the stop to the seed write, so nothing starts the server on
  // a half-wiped world.
  auto mark = state.instances->mark_operation(id, instance::OperationKind::world_generation);
  if (!mark) return std::unexpected(instances::api_error_from_registry_error(mark.error()));
  auto log = core::log::logger(kWorldLogTarget);
  // A mount point in what the reset removes would be left half emptied:
  // refused before the server stops or anything goes.
  const stdfs::path instance_dir = state.instances->instances_dir() / id;
  // Collected once and used for both the mount check and the removal, so exactly the paths that
  // were checked are removed.
  const auto wiped = wiped_paths(instance_dir);
  if (auto mounted = instance::mount_refusal(instance_dir, wiped,
                                             fmt::format("The world of instance '{}' cannot be reset", known->name))) {
    return std::unexpected(routing::ApiError::conflict(std::move(*mounted)));
  }
  const auto phase = state.instances->phase(id);
  // Noted before the stop, because afterwards the phase no longer tells whether the server was up.
  const bool was_running = phase == instance::InstancePhase::running || phase == instance::InstancePhase::starting;
  // Each phase except stopped goes through the stop, though only running and starting count
  // towards a restart.
  if (phase != instance::InstancePhase::stopped) {
    if (auto stopped = state.lifecycle->stop_instance_without_reason(instance_id, &*mark); !stopped) {
      log->error("[WorldMap Reset] {} did not stop, its world was kept: {}", id, stopped.error().message);
      return std::unexpected(routing::ApiError::conflict(std::string(kNotStopped)));
    }
  }
  if (auto failed = remove_all(instance_dir, wiped)) {
    log->error("[WorldMap Reset] {}", *failed);
    return std::unexpected(routing::ApiError::internal(std::move(*failed)));
  }
  const stdfs::path properties = server_rel(instance_dir) / kPropertiesFile;
  if (auto written = replace_level_seed_lines(*state.instances->properties_locks(), instance_dir, properties, *seed);
      !written) {
    log->warn("[WorldMap Reset] Could not set the seed of {}: {}", id, written.error());
  }
  // Given up before the start is scheduled, since the mark is what keeps the server from starting.
  mark->release();
  // A server that was up comes back even with reboot false; a stopped one starts only when the
  // request asks for it.
  const bool rebooting = request.reboot || was_running;
  if (rebooting) restart_later(state, instance_id);
  return reset_reply(*seed, rebooting);
}

}  // namespace dravik::server::web::controllers::world
