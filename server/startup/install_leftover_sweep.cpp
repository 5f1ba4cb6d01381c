/*
 * Clears at start-up what interrupted installs and instance deletes left on disk. Install
 * leftovers go through one job on the shared worker pool, deleted instances through a thread of
 * their own that the caller can stop.
 */
#include "server/startup/install_leftover_sweep.hpp"

#include "core/log/logging.hpp"
#include "core/model/install_staging_name.hpp"
#include "core/model/instance_id.hpp"
#include "server/instance/deleted_folders.hpp"

namespace dravik::server::startup {

std::vector<std::filesystem::path> install_target_folders(const AppState& state) {
  std::vector<std::filesystem::path> folders{state.config->server_dir()};
  for (const auto& instance : state.instances->list_instances()) {
    const auto folder = core::model::instance_folder(state.instances->instances_dir(), instance.id);
    // An id that gives no folder is passed over; the other instances are still swept.
    if (!folder) continue;
    folders.push_back(*folder / core::model::kInstanceServerFolderName);
    folders.push_back(*folder);
  }
  return folders;
}

void sweep_install_leftovers(const AppState& state) {
  auto installer = state.lifecycle->services().installer;
  if (!installer) return;
  // The list is made here, before the job is queued, so the job owns its paths and does not touch
  // state.
  auto folders = install_target_folders(state);
  auto submitted = state.workers->submit([installer, folders = std::move(folders)] {
    for (const auto& folder : folders) installer->clear_leftovers(folder);
  });
  // A refused job is only logged, and start-up goes on.
  if (!submitted) {
    core::log::logger("dravik_server")
        ->warn("Could not clear what killed installs left: {}; each server clears its own at its next start",
               core::concurrency::describe(submitted.error()));
  }
}

std::shared_ptr<core::concurrency::JobThread> sweep_deleted_instances(const AppState& state) {
  auto removals = std::make_shared<core::concurrency::JobThread>();
  removals->queue("deleted instances", [instances_dir = state.instances->instances_dir()](std::stop_token stop) {
    instance::remove_deleted_folders(instances_dir, std::move(stop));
  });
  return removals;
}

}  // namespace dravik::server::startup
