/*
 * Starts and ends the engine behind one warm session. The launch claims the instance's engine
 * slot, then chooses a work folder: a cache folder per seed when a region folder is found,
 * otherwise the live server folder, which also needs a conflict check, an operation mark and
 * stashed settings. What it takes is kept in the WarmSession, and the termination gives it back
 * once the engine has ended.
 */
#include "server/services/preview_session/warm_session.hpp"

#include <fmt/format.h>

#include "core/model/instance_id.hpp"
#include "core/text/whitespace.hpp"
#include "server/services/preview/engine_command.hpp"
#include "server/services/preview/engine_folders.hpp"
#include "server/services/preview/engine_properties.hpp"
#include "server/services/preview/engine_site.hpp"
#include "server/services/preview/preview_worker.hpp"
#include "server/services/preview/region_dir_search.hpp"
#include "server/services/preview/seed_folder.hpp"
#include "server/services/preview_session/session_log.hpp"

namespace dravik::server::services::preview_session {
namespace {

using preview::GenerationError;

// No viewport is known at launch, so the request carries this fixed radius.
constexpr std::int32_t kLaunchRadius = 512;

GenerationError launch_failure(std::string message) { return {GenerationError::Kind::failed, std::move(message)}; }

// A busy instance becomes a conflict; every other refusal, such as shutting_down, becomes
// unavailable.
GenerationError refusal_error(preview::EngineRefusal refusal) {
  const auto kind = refusal == preview::EngineRefusal::instance_busy ? GenerationError::Kind::conflict
                                                                     : GenerationError::Kind::unavailable;
  return {kind, std::string(preview::describe(refusal))};
}

// Puts the live settings back after an engine in the instance's own folder.
void restore_live(const preview::PreviewServices& services, const std::filesystem::path& instance_dir) {
  // A failure is only logged, so a failed launch still returns its own error and a termination
  // still goes on to release the mark and the slot.
  if (auto restored = preview::restore_live_properties(*services.properties_locks, instance_dir); !restored) {
    session_log()->warn("[WarmSession] Could not put server.properties back in {}: {}", instance_dir.string(),
                        restored.error());
  }
}

}  // namespace

std::expected<WarmSession, GenerationError> launch_warm_session(
    const preview::PreviewServices& services, const SessionClock& clock,
    const std::optional<std::vector<std::string>>& selected_mods, const std::string& instance_id,
    std::string_view seed) {
  // Checked together up front, as the pointers are dereferenced further down without another test.
  if (!services.instances || !services.properties_locks || !services.engines || !services.installer) {
    return std::unexpected(launch_failure("World generation is not set up."));
  }
  if (auto refused = preview::driver_refusal(services)) return std::unexpected(*refused);
  auto folder = core::model::instance_folder(services.instances->instances_dir(), instance_id);
  if (!folder) return std::unexpected(launch_failure(fmt::format("Instance not found: {}", instance_id)));
  const std::filesystem::path& instance_dir = *folder;
  const std::filesystem::path server_root = preview::server_root_of(instance_dir);
  const preview::InstanceFacts facts = preview::read_instance_facts(instance_dir, instance_id);

  WarmSession session;
  session.instance_id = instance_id;
  // Claimed before any folder is prepared, so a refused launch leaves the instance's files as they
  // were.
  auto slot = services.engines->claim(instance_id);
  if (!slot) return std::unexpected(refusal_error(slot.error()));
  session.slot = std::move(*slot);

  // Trimmed here because ensure compares its own trimmed seed with the stored one: " 42 " is kept
  // as "42" and matches a later "42".
  const std::string requested = core::text::trim(seed);
  // A blank seed means the world's own, as for every engine of the map.
  session.seed = requested.empty() ? preview::active_seed(instance_dir, server_root) : requested;
  // The same port goes into the engine's settings and into the status that callers see.
  session.port = preview::find_free_local_port();
  preview::WorldPreviewRequest request;
  request.seed = session.seed;
  request.selected_mods = selected_mods;
  request.radius_blocks = kLaunchRadius;

  std::optional<preview::EngineCommand> command;
  // Reads session.work_dir at the moment of the call, so each branch must set the folder before
  // calling it. On success it leaves the command filled for the launch below.
  const auto find_command = [&] {
    command = preview::build_engine_command(*services.installer, server_root, session.work_dir,
                                            facts.minecraft_version, facts.loader);
    return command.has_value();
  };
  const std::string_view no_binary = "No server binary found for headless session";
  // With a world present the engine runs in a folder of its own under .cache/world-seeds.
  // live_instance_dir then stays empty, which later tells the termination that there are no live
  // settings to put back.
  if (preview::find_region_dir(instance_dir, server_root)) {
    session.work_dir = instance_dir / ".cache" / "world-seeds" / preview::seed_folder_name(session.seed);
    if (auto prepared = preview::prepare_seed_cache_dir(*services.properties_locks, instance_dir, server_root,
                                                        session.work_dir, request, session.port);
        !prepared) {
      return std::unexpected(launch_failure(fmt::format("Failed to configure persistent seed cache: {}", prepared.error())));
    }
    if (!find_command()) return std::unexpected(launch_failure(std::string(no_binary)));
  } else {
    session.work_dir = server_root;
    // Looked for before the live folder is touched, so a refusal changes nothing.
    if (!find_command()) return std::unexpected(launch_failure(std::string(no_binary)));
    // The running check and the mark both come before the first change to the live settings.
    if (auto conflict = preview::running_conflict(services, instance_id, facts)) return std::unexpected(*conflict);
    auto mark = preview::hold_live_folder(services, instance_id, facts, server_root);
    if (!mark) return std::unexpected(std::move(mark.error()));
    session.mark = std::move(*mark);
    auto& locks = *services.properties_locks;
    if (auto stashed = preview::stash_live_properties(locks, instance_dir, server_root, session.seed); !stashed) {
      return std::unexpected(
          launch_failure(fmt::format("Could not keep server.properties before the engine run: {}", stashed.error())));
    }
    // Set only once the stash has succeeded. From here on it is the sign that server.properties
    // must be put back, both for a failed spawn and for the termination.
    session.live_instance_dir = instance_dir;
    if (auto written = preview::write_engine_properties(locks, server_root / "server.properties", session.seed,
                                                        session.port);
        !written) {
      // Put back here because the caller receives an error and no session, so nothing would
      // terminate this one later.
      restore_live(services, instance_dir);
      return std::unexpected(
          launch_failure(fmt::format("Could not prepare server.properties for the engine: {}", written.error())));
    }
    preview::copy_terrain_mods(instance_dir, server_root, request);
  }

  session_log()->info("[WarmSession] Launching headless instance: {}", preview::describe_command(*command));
  auto engine = WarmEngine::start(*command, instance_id);
  if (!engine) {
    // Only a live-folder launch has settings to restore; a cache-folder launch skips this.
    if (session.live_instance_dir) restore_live(services, instance_dir);
    return std::unexpected(launch_failure(fmt::format("Failed to spawn headless preview process: {}", engine.error())));
  }
  session.engine = std::move(*engine);
  // Tells the slot which process it stands for; the termination detaches it again.
  session.slot.attach_process(session.engine->pid(), session.engine->pidfd());
  // The launch counts as use. A default time point could make the new session look idle to the
  // next reaper pass.
  session.last_activity = clock.now();
  return session;
}

void terminate_warm_session(WarmSession& session, const preview::PreviewServices& services,
                            std::chrono::milliseconds exit_wait) {
  // The flag is a plain bool, so callers that share a session must hold its lock; the manager uses
  // the entry's lock for this. It is set before the work, which makes any later call return at
  // once.
  if (session.ended) return;
  session.ended = true;
  session_log()->info("[WarmSession] Terminating warm session for '{}'", session.instance_id);
  // A shutdown may have killed the engine already; end() then only reaps it.
  if (session.engine) session.engine->end(session.slot.cancelled() ? std::chrono::milliseconds(0) : exit_wait);
  // Detached after end(), so the slot no longer refers to a process that is gone.
  session.slot.detach_process();
  session.busy = false;
  // The settings go back before the mark and the slot are released, so whoever takes the instance
  // next does not meet the engine's version of the file.
  if (session.live_instance_dir) restore_live(services, *session.live_instance_dir);
  session.mark.release();
  session.slot.release();
}

}  // namespace dravik::server::services::preview_session
