#include "server/services/backups/backup_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/backup/backup_extractor.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/time/epoch_millis.hpp"
#include "server/instance/instance_mounts.hpp"
#include "server/services/backups/backup_recovery.hpp"
#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {
namespace {

namespace stdfs = std::filesystem;
using Expected = std::expected<void, BackupError>;

constexpr mode_t kRestoreFolderMode = 0777;

std::shared_ptr<spdlog::logger> restore_log() { return core::log::logger(kBackupsLogTarget); }

std::string errno_text(int err) { return std::strerror(err); }

bool entry_exists(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// One restore's places. The instance folder is `instance` in `instances_fd`;
// the rollback folder `backup_id` in `rollback_fd`, both named by checked ids.
struct RestorePlaces {
  const stdfs::path& backups_root;
  std::string instance;
  std::string backup_id;
  stdfs::path instance_folder;
  stdfs::path rollback_rel;  // beneath the backups root
  core::fs::OwnedFd instances_fd;
  core::fs::OwnedFd rollback_fd;
  RenameAt rename = ::renameat;
  bool moved_aside = false;

  stdfs::path rollback_path() const { return backups_root / rollback_rel; }
};

// A rollback folder left by an earlier restore of the same backup is the only
// copy of some earlier state: it is renamed aside, never deleted.
Expected keep_stale_rollback(const RestorePlaces& places, std::int64_t millis) {
  if (!core::fs::lstat_beneath(places.backups_root, places.rollback_rel)) return {};
  const stdfs::path kept = places.rollback_rel.parent_path() / fmt::format("{}.{}", places.backup_id, millis);
  auto renamed =
      core::fs::rename_beneath(places.backups_root, places.rollback_rel, kept, core::fs::WriteDisposition::CreateNew);
  if (!renamed) return std::unexpected(BackupError::io(renamed.error().message));
  restore_log()->warn("A rollback folder of an earlier restore was left at {}; kept as {}",
                      places.rollback_path().string(), (places.backups_root / kept).string());
  return {};
}

// Moves the instance folder into the rollback folder. Across file systems
// (EXDEV) nothing is moved.
Expected move_aside(RestorePlaces& places) {
  const stdfs::path rollback_parent = places.rollback_rel.parent_path();
  auto made = core::fs::create_directories_beneath(places.backups_root, rollback_parent, kRestoreFolderMode);
  if (!made) return std::unexpected(BackupError::io(made.error().message));
  auto opened = core::fs::open_directory_beneath(places.backups_root, rollback_parent);
  if (!opened) return std::unexpected(BackupError::io(opened.error().message));
  places.rollback_fd = std::move(*opened);
  if (places.rename(places.instances_fd.get(), places.instance.c_str(), places.rollback_fd.get(),
                places.backup_id.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(BackupError::io(fmt::format("Could not move {} to {}: {}", places.instance_folder.string(),
                                                       places.rollback_path().string(), errno_text(err))));
  }
  places.moved_aside = true;
  restore_log()->info("Moved pre-restore instance state to rollback folder: {}", places.rollback_path().string());
  return {};
}

// Puts the pre-restore state back: the partly restored folder goes (links in
// it removed, never followed), the rollback folder returns. The error is that
// step's text; the previous state then stays in the rollback folder.
std::expected<void, std::string> roll_back(RestorePlaces& places) {
  if (entry_exists(places.instances_fd.get(), places.instance)) {
    auto removed = core::fs::remove_beneath(places.instance_folder.parent_path(), places.instance);
    if (!removed) {
      return std::unexpected(fmt::format("Could not delete the partly restored folder {}: {}",
                                         places.instance_folder.string(), removed.error().message));
    }
  }
  if (!places.moved_aside) return {};
  if (places.rename(places.rollback_fd.get(), places.backup_id.c_str(), places.instances_fd.get(),
                places.instance.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(fmt::format("Could not move {} back to {}: {}", places.rollback_path().string(),
                                       places.instance_folder.string(), errno_text(err)));
  }
  places.moved_aside = false;
  return {};
}

BackupError rolled_back_or_not(RestorePlaces& places, const std::string& why) {
  if (auto back = roll_back(places); !back) {
    restore_log()->error("Restore of backup {} into instance {} failed ({}) and could not be rolled back: {}",
                         places.backup_id, places.instance, why, back.error());
    return BackupError::io(back.error());
  }
  return BackupError::io(fmt::format(kRestoreRolledBack, why));
}

std::expected<void, std::string> extract_guarded(int archive_fd, const stdfs::path& folder) {
  try {
    auto extracted = core::backup::extract_backup_archive(archive_fd, folder);
    if (!extracted) return std::unexpected(extracted.error().message);
    return {};
  } catch (const std::exception& fault) {
    return std::unexpected(fmt::format("the extraction ended abnormally: {}", fault.what()));
  }
}

// Stops a running server; nothing may move while its process lives.
Expected stop_before_restore(HeldInstance& held, const std::string& instance_id) {
  if (!held.is_running()) return {};
  restore_log()->info("Stopping instance {} before restore", instance_id);
  if (auto stopped = held.stop(); !stopped) {
    return std::unexpected(BackupError::io(core::model::fmt_instance_error(stopped.error())));
  }
  if (held.is_running()) {
    return std::unexpected(
        BackupError::io(fmt::format("Instance {} is still running; nothing was restored", instance_id)));
  }
  return {};
}

// The previous folder aside, the archive unpacked into a fresh one, and the
// previous one back in place on any failure after the move.
Expected unpack_in_place(RestorePlaces& places, int archive_fd, std::int64_t millis) {
  if (auto kept = keep_stale_rollback(places, millis); !kept) return kept;
  if (entry_exists(places.instances_fd.get(), places.instance)) {
    if (auto moved = move_aside(places); !moved) return moved;
  }
  if (::mkdirat(places.instances_fd.get(), places.instance.c_str(), kRestoreFolderMode) != 0) {
    const int err = errno;
    return std::unexpected(rolled_back_or_not(
        places, fmt::format("Could not create {}: {}", places.instance_folder.string(), errno_text(err))));
  }
  if (auto extracted = extract_guarded(archive_fd, places.instance_folder); !extracted) {
    return std::unexpected(rolled_back_or_not(places, extracted.error()));
  }
  return {};
}

}  // namespace

std::expected<void, BackupError> BackupService::restore_backup(const std::string& instance_id,
                                                               const std::string& backup_id) {
  if (!instances_ || !run_options_.holder) {
    return std::unexpected(BackupError::io("Instances cannot be held here; nothing was restored"));
  }
  const auto instance_folder = core::model::instance_folder(instances_->instances_dir(), instance_id);
  if (!instance_folder) return std::unexpected(BackupError::not_found("Instance not found: " + instance_id));
  auto held = run_options_.holder->hold(instance_id, instance::OperationKind::restore);
  if (!held) return std::unexpected(backup_error_from(held.error()));

  // The archive must be a regular file reached without leaving backups/.
  const auto archive_missing = [&] {
    return std::unexpected(BackupError::not_found(fmt::format(kBackupArchiveNotFound, backup_id)));
  };
  if (!is_backup_id(backup_id)) return archive_missing();
  auto archive = core::fs::open_beneath_for_reading(root_, stdfs::path(instance_id) / backup_archive_name(backup_id));
  if (!archive) return archive_missing();

  // The whole folder moves aside: a mount point in it would go along with
  // it, and out of the server's use. Refused before the server stops.
  const auto config = instances_->get_instance(instance_id);
  const std::string name = config ? config->name : instance_id;
  if (auto mounted = instance::mount_refusal(*instance_folder, {"."},
                                             fmt::format("The backup cannot be restored into instance '{}'", name))) {
    return std::unexpected(BackupError::conflict(std::move(*mounted)));
  }
  if (auto stopped = stop_before_restore(**held, instance_id); !stopped) return stopped;

  RestorePlaces places{root_,
                       instance_id,
                       backup_id,
                       *instance_folder,
                       stdfs::path(instance_id) / kRollbackFolderName / backup_id,
                       core::fs::OwnedFd(::open(instance_folder->parent_path().c_str(),
                                                O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                       {},
                       run_options_.rename ? run_options_.rename : ::renameat};
  if (!places.instances_fd.valid()) {
    const int err = errno;
    return std::unexpected(BackupError::io(
        fmt::format("Could not open {}: {}", instance_folder->parent_path().string(), errno_text(err))));
  }
  const std::int64_t millis = clock_ ? clock_() : core::time::now_unix_millis();
  if (auto unpacked = unpack_in_place(places, archive->get(), millis); !unpacked) return unpacked;
  // The registry takes the restored record (saved back under this id) while
  // the previous state can still be put back: a restore the next start-up
  // would not load is never reported as done.
  if (auto reloaded = (*held)->reload_after_restore(); !reloaded) {
    return std::unexpected(rolled_back_or_not(places, core::model::fmt_instance_error(reloaded.error())));
  }

  if (places.moved_aside) {
    // Renamed first: a kill during the removal then leaves a folder start-up
    // removes, not one it would take for an unfinished restore and put back.
    const stdfs::path finished =
        places.rollback_rel.parent_path() / (std::string(kFinishedRollbackPrefix) + places.backup_id);
    if (core::fs::rename_beneath(root_, places.rollback_rel, finished, core::fs::WriteDisposition::Replace)) {
      places.rollback_rel = finished;
    }
    if (auto removed = core::fs::remove_beneath(root_, places.rollback_rel); !removed) {
      restore_log()->warn("Could not delete the rollback folder {} after restore: {}",
                          places.rollback_path().string(), removed.error().message);
    }
  }
  restore_log()->info("Restored backup {} into instance {}", backup_id, instance_id);
  return {};
}

}  // namespace dravik::server::services
