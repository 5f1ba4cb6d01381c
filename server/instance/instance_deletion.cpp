#include "server/instance/instance_deletion.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/instance/deleted_folders.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/instance_mounts.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

namespace fs = std::filesystem;
using core::model::InstanceError;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoActiveInstance = "none (legacy mode)";
constexpr const char* kNotFound = "Instance not found";
// How often the delete looks whether a start or stop under way has ended.
constexpr std::chrono::milliseconds kSettleLook{20};

// A mount point at or inside the instance's folder would be carried along
// by the rename and emptied by the removal, or (the folder itself) stop the
// rename: the delete is refused before anything changes.
std::optional<InstanceError> mount_conflict(const fs::path& folder, const std::string& name) {
  auto refused = mount_refusal(folder, {"."}, fmt::format("Instance '{}' cannot be deleted", name));
  if (!refused) return std::nullopt;
  return InstanceError::conflict(std::move(*refused));
}

InstanceError folder_error(int err) {
  const std::error_code error(err, std::generic_category());
  return InstanceError::io(fmt::format("Could not delete the instance's folder: {}", error.message()));
}

// Whether the system keeps the entries of the open folder `fd` from being
// renamed or removed (immutable or append-only); a file system without
// such flags keeps nothing.
bool pinned(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// What would refuse the rename of the folder aside, found without renaming
// anything: the folder or the instances folder immutable or append-only, or
// no write access to the instances folder (a read-only file system too).
std::optional<InstanceError> rename_refusal(const fs::path& instances_dir, const std::string& id) {
  const core::fs::OwnedFd parent(::open(instances_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return folder_error(errno);
  if (pinned(parent.get())) return folder_error(EPERM);
  if (::faccessat(parent.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return folder_error(errno);
  const core::fs::OwnedFd folder(::openat(parent.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Gone already, or no folder (a link is renamed as itself): nothing refuses.
  if (!folder.valid()) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? std::nullopt
                                                                                       : std::optional(folder_error(errno));
  if (pinned(folder.get())) return folder_error(EPERM);
  return std::nullopt;
}

std::optional<InstanceError> refusal(InstanceManager& manager, const std::string& id, const std::string& name) {
  if (auto mounted = mount_conflict(manager.instances_dir() / id, name)) return mounted;
  return rename_refusal(manager.instances_dir(), id);
}

bool unsettled(InstancePhase phase) { return phase == InstancePhase::starting || phase == InstancePhase::stopping; }

// Waits (bounded) while the phase of `id` is one `waits` names.
template <class Waits>
InstancePhase phase_after(const InstanceManager& manager, const std::string& id, Waits waits) {
  const auto deadline = Clock::now() + kChangeWaitLimit;
  auto phase = manager.phase(id);
  while (waits(phase) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kSettleLook);
    phase = manager.phase(id);
  }
  return phase;
}

InstanceError unsettled_refusal(InstancePhase phase, const std::string& name) {
  return InstanceError::conflict(fmt::format("Instance '{}' is still {}; try again in a moment.", name,
                                             phase == InstancePhase::stopping ? "stopping" : "starting"));
}

// Stops the server while the instance is registered and its folder keeps
// its name. A stop under way is waited out first (it would leave nothing for
// this one to wait for); a start under way is cancelled by the stop and ends
// soon after; no other can begin under the delete's mark.
std::expected<void, InstanceError> stop_server(InstanceManager& manager, const std::string& id,
                                               const std::string& name) {
  auto phase = phase_after(manager, id, [](InstancePhase now) { return now == InstancePhase::stopping; });
  if (phase == InstancePhase::stopping) return std::unexpected(unsettled_refusal(phase, name));
  if (auto stop = manager.process_stopper(); stop && (phase == InstancePhase::starting || manager.get_process(id))) {
    if (auto stopped = stop(manager, id); !stopped) return stopped;
  }
  phase = phase_after(manager, id, unsettled);
  if (phase == InstancePhase::running) {
    return std::unexpected(InstanceError::conflict(fmt::format("Instance '{}' is still running", name)));
  }
  if (unsettled(phase)) return std::unexpected(unsettled_refusal(phase, name));
  return {};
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
  return std::unexpected(folder_error(errno));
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

// The mark refused: an unknown id is the delete's own NotFound, and a clone
// says when to come back.
InstanceError mark_refusal(const InstanceManager& manager, const std::string& id, InstanceError error) {
  if (error.kind == InstanceError::Kind::NotFound) return InstanceError::not_found(kNotFound);
  if (manager.operation(id) == OperationKind::clone) {
    if (auto config = manager.get_instance(id)) {
      return InstanceError::conflict(
          fmt::format("Instance '{}' is being cloned; delete it once the copy has finished.", config->name));
    }
  }
  return error;
}

InstanceError guard_refusal(InstanceError error) {
  if (error.kind == InstanceError::Kind::NotFound) return InstanceError::not_found(kNotFound);
  return error;
}

// Once the server has stopped: sets the folder aside and takes the instance
// out of the registry, closing its port, and lets the mark go, all under the
// guard: a change that waited for it then finds the instance gone. Answers
// the set-aside name, or none when the folder was gone already.
std::expected<std::optional<std::string>, InstanceError> take_out(InstanceManager& manager, const std::string& id,
                                                                  const std::string& name, OperationMark& mark) {
  auto guard = manager.lock_instance(id, &mark);
  if (!guard) return std::unexpected(guard_refusal(std::move(guard.error())));
  // Looked at again: a mount made while the server stopped.
  if (auto refused = mount_conflict(manager.instances_dir() / id, name)) return std::unexpected(*refused);
  auto aside = set_aside_folder(manager.instances_dir(), id);
  if (!aside) return aside;
  // Under the guard and the mark, with the server stopped, nothing else
  // takes the record out.
  auto removed = manager.remove_instance(id);
  if (!removed) return std::unexpected(removed.error());
  manager.notify_port_unbind(id);
  removed->ports.release();
  if (auto change = manager.repick_active_after_removal(id)) {
    core::log::logger(kLogTarget)->info("Active instance is now {}", change->new_active_id.value_or(kNoActiveInstance));
  }
  if (auto forget = manager.removal_hook()) forget(id);
  mark.release();
  return aside;
}

}  // namespace

std::expected<void, InstanceError> delete_instance(InstanceManager& manager, const std::string& id) {
  if (!core::model::is_valid_instance_id(id)) return std::unexpected(InstanceError::not_found(kNotFound));
  auto mark = manager.mark_operation(id, OperationKind::deletion);
  if (!mark) return std::unexpected(mark_refusal(manager, id, std::move(mark.error())));
  auto config = manager.get_instance(id);
  if (!config) return std::unexpected(InstanceError::not_found(kNotFound));
  const std::string name = config->name;

  // What would refuse the delete is found before the server is asked to stop.
  {
    auto guard = manager.lock_instance(id, &*mark);
    if (!guard) return std::unexpected(guard_refusal(std::move(guard.error())));
    if (auto refused = refusal(manager, id, name)) return std::unexpected(*refused);
  }
  if (auto stopped = stop_server(manager, id, name); !stopped) return stopped;
  auto aside = take_out(manager, id, name, *mark);
  if (!aside) return std::unexpected(aside.error());
  if (*aside) remove_set_aside(manager.instances_dir(), **aside, name);
  core::log::logger(kLogTarget)->info("Deleted instance '{}'", name);
  return {};
}

}  // namespace dravik::server::instance
