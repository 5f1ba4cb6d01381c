/*
 * Walks the backup folders of the instances and settles the rollback folders that an interrupted
 * restore left in them. The name of a rollback folder decides its fate: one with the finished
 * prefix is deleted, one that is a backup id is moved back as the instance folder, and others
 * stay. Failures to put an instance back are logged and do not end the pass, and the counts
 * returned cover just the steps that succeeded.
 */
#include "server/services/backups/backup_recovery.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/services/backups/backup_entry.hpp"
#include "server/services/backups/backup_restore.hpp"
#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kInstancesFolderName = "instances";

auto recovery_log() { return core::log::logger(kBackupsLogTarget); }

// Names of the folders (or regular files) in `rel` beneath the data folder;
// an unreadable or absent folder has none.
std::vector<std::string> entries(const stdfs::path& data_dir, const stdfs::path& rel, bool folders) {
  std::vector<std::string> names;
  auto dir = core::fs::resolve_beneath(data_dir, rel);
  if (!dir) return names;
  std::error_code error;
  // The names are gathered in full before the caller acts, so its renames and removals cannot
  // disturb the iteration. An error midway ends the loop and the names found so far are returned.
  for (stdfs::directory_iterator it(*dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    // The type is that of the entry itself, so a link to a folder is not listed as a folder.
    const auto status = it->symlink_status(kind_error);
    if (kind_error) continue;
    if (folders ? stdfs::is_directory(status) : stdfs::is_regular_file(status)) {
      names.push_back(it->path().filename().string());
    }
  }
  return names;
}

bool exists_beneath(const stdfs::path& data_dir, const stdfs::path& rel) {
  return core::fs::lstat_beneath(data_dir, rel).has_value();
}

// With "backup-1700-1" in the rollback folder, that state goes back to the instance folder.
// ".done-backup-1700-1" is removed, and "backup-1700-1.1800", the form in which a restore keeps a
// stale rollback, is no backup id and is left alone.
void recover_rollbacks(const stdfs::path& data_dir, const std::string& instance_id, BackupRecovery& recovery) {
  const stdfs::path rollbacks = stdfs::path(kBackupsFolderName) / instance_id / kRollbackFolderName;
  const stdfs::path instance = stdfs::path(kInstancesFolderName) / instance_id;
  for (const auto& name : entries(data_dir, rollbacks, true)) {
    // Tested before the id check, which a name with this prefix would fail and so be skipped.
    if (name.starts_with(kFinishedRollbackPrefix)) {
      // A failed removal is not counted or logged; the folder keeps its prefix, so a later start
      // tries again.
      if (core::fs::remove_beneath(data_dir, rollbacks / name)) ++recovery.rollbacks_removed;
      continue;
    }
    // Folders kept by name and time (an older restore's) are the user's to keep.
    if (!is_backup_id(name)) continue;
    if (exists_beneath(data_dir, instance)) {
      if (auto removed = core::fs::remove_beneath(data_dir, instance); !removed) {
        recovery_log()->error("A restore of {} into instance {} was interrupted; its partly restored folder could "
                              "not be removed ({}), so the previous state stays in {}",
                              name, instance_id, removed.error().message, (data_dir / rollbacks / name).string());
        continue;
      }
    }
    auto moved = core::fs::rename_beneath(data_dir, rollbacks / name, instance, core::fs::WriteDisposition::CreateNew);
    // The partly restored folder is already gone here, so the rollback folder holds the previous
    // state. If it stays, the next start finds no instance folder and goes straight to the move.
    if (!moved) {
      recovery_log()->error("A restore of {} into instance {} was interrupted; the previous state could not be "
                            "moved back from {}: {}",
                            name, instance_id, (data_dir / rollbacks / name).string(), moved.error().message);
      continue;
    }
    // The loop must end after a successful move: another folder named by a backup id would make it
    // delete the instance just put back. Names not yet visited wait for the next start.
    ++recovery.restores_rolled_back;
    recovery_log()->warn("A restore of {} into instance {} was interrupted; the instance is back as it was before",
                         name, instance_id);
    // Only one restore of an instance runs at a time.
    break;
  }
}

}  // namespace

BackupRecovery recover_interrupted_backups(const stdfs::path& data_dir) {
  BackupRecovery recovery;
  for (const auto& instance_id : entries(data_dir, kBackupsFolderName, true)) {
    // The folder name becomes part of both paths used below, so one that gives no instance folder
    // is passed over.
    if (!core::model::instance_folder(data_dir / kInstancesFolderName, instance_id)) continue;
    recover_rollbacks(data_dir, instance_id, recovery);
  }
  return recovery;
}

}  // namespace dravik::server::services
