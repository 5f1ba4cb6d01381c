#include "server/instance/instance_deletion.hpp"

#include <stdio.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/util/uuid.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceError;

constexpr const char* kNoActiveInstance = "none (legacy mode)";

std::expected<RemovedInstance, InstanceError> take_out(InstanceManager& manager, const std::string& id) {
  if (!core::model::is_valid_instance_id(id)) return std::unexpected(InstanceError::not_found("Instance not found"));
  auto guard = manager.lock_instance(id);
  if (!guard && guard.error().kind == InstanceError::Kind::NotFound) {
    return std::unexpected(InstanceError::not_found("Instance not found"));
  }
  if (!guard) return std::unexpected(guard.error());
  return manager.remove_instance(id);
}

// Renames the instance's folder in one step to a name no instance has
// (kDeletedFolderPrefix): the decision of the delete. Answers that name, or
// none when the folder is gone already.
std::expected<std::optional<std::string>, InstanceError> set_aside_folder(const std::filesystem::path& instances_dir,
                                                                          const std::string& id) {
  const std::string aside = std::string(kDeletedFolderPrefix) + core::util::uuid_v4();
  const auto from = instances_dir / id;
  const auto to = instances_dir / aside;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return aside;
  if (errno == ENOENT) return std::nullopt;
  const std::error_code error(errno, std::generic_category());
  return std::unexpected(InstanceError::io(fmt::format("Could not delete the instance's folder: {}", error.message())));
}

// Removes what the delete set aside. Whatever else removes entries there
// meanwhile (the removal of a killed install's folder) only helps. What a
// failure leaves stays under the set-aside name, told in the log: no start
// waits on the removal of a tree of any size.
void remove_set_aside(const std::filesystem::path& instances_dir, const std::string& aside, const std::string& name) {
  if (auto gone = core::fs::remove_beneath(instances_dir, aside); !gone) {
    core::log::logger(kLogTarget)
        ->warn("Could not remove all of the deleted instance '{}': {}; what is left is in {}", name,
               gone.error().message, (instances_dir / aside).string());
  }
}

}  // namespace

std::expected<void, InstanceError> delete_instance(InstanceManager& manager, const std::string& id) {
  auto removed = take_out(manager, id);
  if (!removed) return std::unexpected(removed.error());
  auto log = core::log::logger(kLogTarget);

  if (removed->process) {
    if (auto stop = manager.process_stopper()) {
      // A server that outlived its kill still holds the folder and the
      // ports: the instance goes back as it was.
      if (auto stopped = stop(*removed->process); !stopped) {
        manager.restore_instance(std::move(*removed));
        return stopped;
      }
    }
  }
  // A folder that cannot be set aside (a mount point, say) leaves the
  // instance registered and whole, as a server that would not stop does.
  auto aside = set_aside_folder(manager.instances_dir(), id);
  if (!aside) {
    manager.restore_instance(std::move(*removed));
    return std::unexpected(aside.error());
  }
  removed->process.reset();
  manager.notify_port_unbind(id);
  removed->ports.release();
  if (auto change = manager.repick_active_after_removal(id)) {
    log->info("Active instance is now {}", change->new_active_id.value_or(kNoActiveInstance));
  }
  if (auto forget = manager.removal_hook()) forget(id);
  if (*aside) remove_set_aside(manager.instances_dir(), **aside, removed->config.name);
  log->info("Deleted instance '{}'", removed->config.name);
  return {};
}

}  // namespace dravik::server::instance
