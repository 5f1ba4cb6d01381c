/*
 * Answers a preview request from the cheapest source that has the terrain: the live world, then
 * the seed's cache, then a new engine run. The first two only read region files and return early;
 * past them come the refusals, then the installation, the preparation of a work folder and the
 * blocking worker. An instance without a region folder is generated in place, so its
 * server.properties is stashed, replaced for the engine and put back after the run, while an
 * instance with one leaves its world alone and works in the cache folder. The number of chunks
 * found at the end decides between success and failure.
 */
#include "server/services/preview/preview_generation.hpp"

#include <fmt/format.h>

#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_config.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/level_dat.hpp"
#include "core/world/surface_extraction.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/preview/engine_command.hpp"
#include "server/services/preview/engine_folders.hpp"
#include "server/services/preview/engine_properties.hpp"
#include "server/services/preview/engine_site.hpp"
#include "server/services/preview/preview_worker.hpp"
#include "server/services/preview/region_dir_search.hpp"
#include "server/services/preview/seed_folder.hpp"

namespace dravik::server::services::preview {
namespace {

constexpr std::string_view kGenerationLogTarget = "dravik_server::services::preview";

std::shared_ptr<spdlog::logger> generation_log() { return core::log::logger(kGenerationLogTarget); }

GenerationError failure(GenerationError::Kind kind, std::string message) { return {kind, std::move(message)}; }

core::world::WorldPreviewResult render_area(const core::world::SurfaceMap& surfaces, std::string_view label,
                                       const WorldPreviewRequest& request) {
  return core::world::render_preview_image(surfaces, label, request.center_x, request.center_z, request.zoom,
                                           request.radius_blocks);
}

// An empty callback is allowed, so callers need not test it.
void report(const ProgressCallback& progress, PreviewProgress value) {
  if (progress) progress(value);
}

// The server software, installed (or checked) by the instance's installer.
void ensure_installed(const PreviewServices& services, EngineSlot& slot, const std::filesystem::path& server_root,
                      const InstanceFacts& facts, const ProgressCallback& progress) {
  // Without an installer the run still goes on to run_preview_worker, which then has no command to
  // start and says so in its outcome.
  if (!services.installer) return;
  const core::model::ModLoaderInfo loader = facts.loader.value_or(core::model::ModLoaderInfo{"vanilla", "", {}});
  std::error_code error;
  // The error code is there to keep this from throwing; a folder that could not be made is left
  // for the installer to run into.
  std::filesystem::create_directories(services.installers_cache_dir, error);
  generation_log()->info("[WorldGen] Ensuring server installed: loader={}, mc_ver={}", loader.type,
                         facts.minecraft_version);
  // The installer may call back many times, but the request's progress gets one message:
  // exchange() returns false on the first call and true on each later one.
  bool announced = false;
  auto installed = services.installer->install_server(
      server_root, server_root / "server.jar", services.installers_cache_dir, facts.minecraft_version, loader,
      [&slot] { return slot.cancelled(); },
      [&](std::string_view) {
        if (std::exchange(announced, true)) return;
        report(progress, StartingWorker{fmt::format("Installing {} server binaries for preview...", loader.type)});
      });
  // A failed installation does not end the preview. The worker still looks for something to start
  // in the server folder, and its outcome decides.
  if (!installed) generation_log()->warn("Failed to ensure server installed for preview: {}", installed.error());
}

}  // namespace

std::expected<core::world::WorldPreviewResult, GenerationError> generate_preview(const PreviewServices& services,
                                                                                 EngineSlot& slot,
                                                                                 const std::string& instance_id,
                                                                                 const WorldPreviewRequest& request,
                                                                                 const ProgressCallback& progress) {
  if (!services.instances || !services.properties_locks) {
    return std::unexpected(failure(GenerationError::Kind::failed, "World generation is not set up."));
  }
  auto folder = core::model::instance_folder(services.instances->instances_dir(), instance_id);
  if (!folder) {
    return std::unexpected(failure(GenerationError::Kind::failed, fmt::format("Instance not found: {}", instance_id)));
  }
  // Refers into `folder`, which lives until the function returns.
  const std::filesystem::path& instance_dir = *folder;
  const std::filesystem::path server_root = server_root_of(instance_dir);
  const InstanceFacts facts = read_instance_facts(instance_dir, instance_id);

  const std::string requested = core::text::trim(request.seed);
  const std::string active = active_seed(instance_dir, server_root);
  // The texts are compared after trimming the request, so " 42 " matches an active seed of 42,
  // while another spelling of the same number counts as a different seed.
  const bool use_live = requested.empty() || requested == active;
  // A blank seed means the world's own: generate with it when it is known.
  const std::string seed = requested.empty() ? active : requested;
  const std::filesystem::path cache_dir = instance_dir / ".cache" / "world-seeds" / seed_folder_name(seed);
  generation_log()->info(
      "[WorldGen] generate_preview called for instance '{}' - seed: '{}', active_seed: '{}', center: ({}, {}), "
      "radius: {}b",
      instance_dir.filename().string(), requested, active, request.center_x, request.center_z,
      request.radius_blocks);

  // Also decides further down where an engine works, so it is looked up even when another seed was
  // asked for.
  const auto live_region = find_region_dir(instance_dir, server_root);
  if (use_live && live_region) {
    auto surfaces = core::world::extract_region_surfaces(*live_region, request.center_x, request.center_z,
                                                         request.radius_blocks);
    generation_log()->info("[WorldGen] Live region scan in '{}': found {} chunks", live_region->string(),
                           surfaces.chunks_parsed);
    // One chunk is enough here: the live world is shown as far as it has been explored, and its
    // gaps do not cause an engine run. With none in the area, the search goes on to the cache.
    if (surfaces.chunks_parsed > 0) {
      report(progress, Rendering{fmt::format("Loaded {} generated chunks from active world. Rendering map...",
                                             surfaces.chunks_parsed)});
      auto result = render_area(surfaces, active.empty() ? std::string_view(request.seed) : active, request);
      report(progress, Ready{result});
      return result;
    }
  }
  // A seed's cache serves only a whole area: a part of it means another run.
  if (auto cache_region = find_region_dir(cache_dir, cache_dir)) {
    auto surfaces = core::world::extract_region_surfaces(*cache_region, request.center_x, request.center_z,
                                                         request.radius_blocks);
    generation_log()->info("[WorldGen] Cache region scan in '{}': found {} chunks", cache_region->string(),
                           surfaces.chunks_parsed);
    // With the default radius of 384 around 0, the area runs from chunk -24 to chunk 24, which is
    // 49 a side, so 2401 chunks must be there. At 2400 the cache is passed over and an engine
    // runs.
    if (surfaces.chunks_parsed >= area_chunk_count(request)) {
      report(progress, Rendering{fmt::format("Loaded {} cached chunks for seed '{}'. Rendering map...",
                                             surfaces.chunks_parsed, requested)});
      auto result = render_area(surfaces, seed.empty() ? std::string_view(request.seed) : seed, request);
      report(progress, Ready{result});
      return result;
    }
  }

  // Terrain already on disk was served above; anything more needs an engine.
  if (auto refused = driver_refusal(services)) return std::unexpected(*refused);
  // Checked for both kinds of run, since even a cached seed's engine starts from the server folder
  // that ensure_installed is about to work on.
  if (auto conflict = running_conflict(services, instance_id, facts)) return std::unexpected(*conflict);
  // Tells whether the region folder exists, not whether it has chunks in the area: a live world
  // with nothing generated here still counts as existing and sends the engine to the cache folder.
  const bool clean = !live_region;
  // Declared outside the block so that the hold lasts until the function returns, past the engine
  // run and the restoring of server.properties. It stays empty for a run in the cache folder.
  instance::OperationMark mark;
  if (clean) {
    auto held = hold_live_folder(services, instance_id, facts, server_root);
    if (!held) return std::unexpected(std::move(held.error()));
    mark = std::move(*held);
  }
  ensure_installed(services, slot, server_root, facts, progress);
  // The installation can take long and stops early on cancellation, so the flag is read again
  // before any settings are changed.
  if (slot.cancelled()) {
    return std::unexpected(
        failure(GenerationError::Kind::unavailable, "The world generation was cancelled because the panel is stopping."));
  }
  const std::uint16_t port = find_free_local_port();
  auto& locks = *services.properties_locks;
  WorldPreviewRequest engine_request = request;
  // A given seed is passed on as it was typed, not trimmed; a blank one is replaced by the world's
  // own seed, which may still be empty when that is unknown.
  engine_request.seed = requested.empty() ? seed : request.seed;
  std::filesystem::path work_dir = server_root;
  if (clean) {
    generation_log()->info("[WorldGen] Clean instance detected -> generating directly into live src_root: {}",
                           server_root.string());
    // The stash must come before the engine's settings are written, or there would be nothing to
    // put back. If it fails, the live file has not been overwritten and the run ends here.
    if (auto stashed = stash_live_properties(locks, instance_dir, server_root, seed); !stashed) {
      return std::unexpected(failure(GenerationError::Kind::failed,
                                     fmt::format("Could not keep server.properties before the engine run: {}",
                                                 stashed.error())));
    }
    if (auto written = write_engine_properties(locks, server_root / "server.properties", seed, port); !written) {
      (void)restore_live_properties(locks, instance_dir);
      // The stash was put back just above because this return skips the restore that follows the
      // engine run.
      return std::unexpected(failure(GenerationError::Kind::failed,
                                     fmt::format("Could not prepare server.properties for the engine: {}",
                                                 written.error())));
    }
    copy_terrain_mods(instance_dir, server_root, engine_request);
  } else {
    work_dir = cache_dir;
    generation_log()->info("[WorldGen] Existing world detected -> caching alternate seed into: {}",
                           cache_dir.string());
    // The live folder is not the engine's work folder here, so there is no stash to undo when this
    // fails.
    if (auto prepared = prepare_seed_cache_dir(locks, instance_dir, server_root, cache_dir, engine_request, port);
        !prepared) {
      std::string message = fmt::format("Failed to configure persistent seed cache: {}", prepared.error());
      report(progress, Failed{message});
      return std::unexpected(failure(GenerationError::Kind::failed, std::move(message)));
    }
  }

  report(progress, StartingWorker{"Booting headless engine with terrain generator..."});
  generation_log()->info("[WorldGen] Spawning headless generation worker on port {}", port);
  // Returns only after any engine it started has ended and been reaped, so the files touched below
  // are no longer in use by it.
  auto outcome = run_preview_worker(services, slot, server_root, work_dir, facts.minecraft_version, facts.loader,
                                    engine_request, progress);
  if (clean) {
    // A failed restore is logged and nothing more: the terrain has been generated and the caller
    // still gets its picture.
    if (auto restored = restore_live_properties(locks, instance_dir); !restored) {
      generation_log()->warn("[WorldGen] Could not put server.properties back after the engine run: {}",
                             restored.error());
    }
  }
  // Chunks count, not trouble: an engine that missed a deadline but saved part of the area still
  // gives a preview, and its trouble text is dropped.
  if (outcome.chunks == 0) {
    std::string message = outcome.trouble.empty()
                              ? std::string("The headless engine generated no terrain for this area.")
                              : fmt::format("The headless engine generated no terrain: {}", outcome.trouble);
    report(progress, Failed{message});
    // A shutdown is no fault of the generation: the panel is unavailable.
    const auto kind = slot.cancelled() ? GenerationError::Kind::unavailable : GenerationError::Kind::failed;
    return std::unexpected(failure(kind, std::move(message)));
  }
  // Ready has already been reported by the worker when it found chunks, so it is not sent again
  // here.
  return std::move(outcome.result);
}

}  // namespace dravik::server::services::preview
