#include "server/instance/instance_deletion.hpp"

#include <stdio.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/fs/mount_points.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/text/name_list.hpp"
#include "server/instance/deleted_folders.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

namespace fs = std::filesystem;
using core::model::InstanceError;

constexpr const char* kNoActiveInstance = "none (legacy mode)";

// Where a mount point lies, as the user sees the instance: the server
// folder's own paths are the file manager's.
std::string mount_place(const fs::path& within_instance) {
  if (within_instance == ".") return "its folder";
  const auto in_server = within_instance.lexically_relative(kServerFolder);
  if (in_server == ".") return "its server folder";
  if (!in_server.empty() && *in_server.begin() != "..") return fmt::format("{} in its server folder", in_server.string());
  return fmt::format("{} in its folder", within_instance.string());
}

// A mount point at or inside the instance's folder would be emptied by the
// removal, or (the folder itself) stop the rename: the delete is refused
// before anything changes. A mount table that cannot be read refuses
// nothing: the removal never enters another mount anyway.
std::optional<InstanceError> mount_refusal(const fs::path& folder, const std::string& name) {
  auto mounts = core::fs::mount_points_within(folder);
  if (!mounts) {
    core::log::logger(kLogTarget)
        ->warn("Could not look for mount points in the folder of instance '{}': {}", name, mounts.error());
    return std::nullopt;
  }
  if (mounts->empty()) return std::nullopt;
  std::vector<std::string> places;
  for (const auto& mount : *mounts) places.push_back(mount_place(mount));
  const bool one = places.size() == 1;
  return InstanceError::conflict(fmt::format("Instance '{}' cannot be deleted: {} {}; unmount {} first", name,
                                             core::text::name_list(places),
                                             one ? "is a mount point" : "are mount points", one ? "it" : "them"));
}

std::expected<RemovedInstance, InstanceError> take_out(InstanceManager& manager, const std::string& id) {
  if (!core::model::is_valid_instance_id(id)) return std::unexpected(InstanceError::not_found("Instance not found"));
  auto guard = manager.lock_instance(id);
  if (!guard && guard.error().kind == InstanceError::Kind::NotFound) {
    return std::unexpected(InstanceError::not_found("Instance not found"));
  }
  if (!guard) return std::unexpected(guard.error());
  if (auto config = manager.get_instance(id)) {
    if (auto refused = mount_refusal(manager.instances_dir() / id, config->name)) return std::unexpected(*refused);
  }
  return manager.remove_instance(id);
}

// Renames the instance's folder in one step to a name no instance has
// (new_deleted_folder_name): the decision of the delete. Answers that name, or
// none when the folder is gone already.
std::expected<std::optional<std::string>, InstanceError> set_aside_folder(const fs::path& instances_dir,
                                                                          const std::string& id) {
  const std::string aside = new_deleted_folder_name();
  const auto from = instances_dir / id;
  const auto to = instances_dir / aside;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return aside;
  if (errno == ENOENT) return std::nullopt;
  const std::error_code error(errno, std::generic_category());
  return std::unexpected(InstanceError::io(fmt::format("Could not delete the instance's folder: {}", error.message())));
}

// Gives the folder set aside its name back, for an instance that stays.
bool put_back_folder(const fs::path& instances_dir, const std::optional<std::string>& aside, const std::string& id,
                     const std::string& name) {
  if (!aside) return true;
  const auto from = instances_dir / *aside;
  const auto to = instances_dir / id;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const std::error_code error(errno, std::generic_category());
  core::log::logger(kLogTarget)
      ->error("Could not give the folder of instance '{}' its name back ({}): {}; the delete goes on", name,
              from.string(), error.message());
  return false;
}

// Removes what the delete set aside. Whatever else removes entries there
// meanwhile (the removal of a killed install's folder) only helps. What a
// failure leaves stays under the set-aside name, told in the log, and goes
// in the background after the next start (remove_deleted_folders).
void remove_set_aside(const fs::path& instances_dir, const std::string& aside, const std::string& name) {
  if (auto gone = core::fs::remove_beneath(instances_dir, aside); !gone) {
    core::log::logger(kLogTarget)
        ->warn("Could not remove all of the deleted instance '{}': {}; what is left is in {} and is removed after "
               "the next start",
               name, gone.error().message, (instances_dir / aside).string());
  }
}

}  // namespace

std::expected<void, InstanceError> delete_instance(InstanceManager& manager, const std::string& id) {
  auto removed = take_out(manager, id);
  if (!removed) return std::unexpected(removed.error());
  auto log = core::log::logger(kLogTarget);
  const auto& instances_dir = manager.instances_dir();

  // Set aside before the server is stopped: a folder that cannot be renamed
  // (immutable, say) refuses the delete with the instance registered, whole
  // and running. A running server goes on in the renamed folder until it
  // stops.
  auto aside = set_aside_folder(instances_dir, id);
  if (!aside) {
    manager.restore_instance(std::move(*removed));
    return std::unexpected(aside.error());
  }
  if (removed->process) {
    if (auto stop = manager.process_stopper()) {
      // A server that outlived its kill still holds the folder and the
      // ports: the instance goes back as it was.
      if (auto stopped = stop(*removed->process); !stopped) {
        if (put_back_folder(instances_dir, *aside, id, removed->config.name)) {
          manager.restore_instance(std::move(*removed));
          return stopped;
        }
      }
    }
  }
  removed->process.reset();
  manager.notify_port_unbind(id);
  removed->ports.release();
  if (auto change = manager.repick_active_after_removal(id)) {
    log->info("Active instance is now {}", change->new_active_id.value_or(kNoActiveInstance));
  }
  if (auto forget = manager.removal_hook()) forget(id);
  if (*aside) remove_set_aside(instances_dir, **aside, removed->config.name);
  log->info("Deleted instance '{}'", removed->config.name);
  return {};
}

}  // namespace dravik::server::instance
