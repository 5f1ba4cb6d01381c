#pragma once

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <expected>
#include <string_view>
#include <vector>

#include "server/instance/instance_lookup.hpp"
#include "server/services/backups/backup_entry.hpp"
#include "server/services/backups/backup_error.hpp"
#include "server/services/backups/held_instance.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kBackupsLogTarget = "dravik_server::services::backups";
inline constexpr std::string_view kBackupsFolderName = "backups";
// A metadata file holds a few progress lines; anything far larger is not one.
inline constexpr std::size_t kMaxBackupRecordBytes = 4 * 1024 * 1024;

// Unix time in milliseconds, injected so tests fix the ids.
using BackupMillisClock = std::function<std::int64_t()>;

using RenameAt = int (*)(int old_dir, const char* old_name, int new_dir, const char* new_name);

inline constexpr std::string_view kManualTrigger = "manual";
inline constexpr std::string_view kScheduledTrigger = "scheduled";

// What runs and restores need beyond the listing.
struct BackupRunOptions {
  // Holds, stops and starts instances; none: runs and restores answer Io.
  std::shared_ptr<InstanceHolder> holder;
  // The players' warning before a running server is stopped.
  std::chrono::milliseconds announce_wait{10000};
  // Threads compressing archive blocks beside the reading one.
  std::size_t compression_workers = 0;
  // renameat(2) as a restore moves instance folders; a test puts a failing
  // one in (EXDEV, as when backups/ is on another file system).
  RenameAt rename = ::renameat;
};

// Owns `backups/` of the data directory: one folder per instance holding each
// backup's archive and metadata file. Keeps no list in memory: every call
// reads the folder afresh, and reads or deletes nothing outside the
// instance's own folder (links there are never followed).
class BackupService {
 public:
  // Creates the backups folder (logged, not fatal, when that fails).
  BackupService(const std::filesystem::path& data_dir, std::shared_ptr<const instance::InstanceLookup> instances,
                BackupMillisClock clock = {}, BackupRunOptions run_options = {});

  const std::filesystem::path& backups_root() const { return root_; }
  // backups/<instance id>, or none for an id that is not an instance id.
  std::optional<std::filesystem::path> instance_backups_dir(std::string_view instance_id) const;

  // Newest first; equal timestamps keep the folder's listing order. Never fails:
  // an unreadable record is logged and left out.
  std::vector<BackupEntry> list_backups(std::string_view instance_id) const;
  // Deletes the backups beyond the newest `retention` (0 counts as 1; a
  // negative retention prunes nothing).
  void prune_backups(std::string_view instance_id, std::int32_t retention) const;
  // Prunes at once to a newly saved retention; how many backups were beyond it.
  std::size_t apply_retention(std::string_view instance_id, std::uint32_t retention) const;

  // A fresh id from the clock and the process-wide sequence, which it advances.
  std::string next_backup_id();

  // Takes one cold backup under the instance's operation mark: warns the
  // players, stops a running server, archives the instance folder once the
  // server has exited, starts it again (never making it the active
  // instance), writes the record and prunes. Blocking, for a worker thread.
  std::expected<BackupEntry, BackupError> run_backup(const std::string& instance_id, std::string_view trigger_type);
  // Puts the instance folder back to the state in one archive, holding the
  // previous folder aside until the restored one is in place and the
  // registry has taken its record (saved under this instance's id, the
  // current record kept when the archive has none), and moving it back on
  // any failure. The server is left stopped. Blocking.
  std::expected<void, BackupError> restore_backup(const std::string& instance_id, const std::string& backup_id);

  const std::shared_ptr<const instance::InstanceLookup>& instances() const { return instances_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<const instance::InstanceLookup> instances_;
  BackupMillisClock clock_;
  BackupRunOptions run_options_;
  std::atomic<std::uint64_t> next_sequence_{0};
};

}  // namespace dravik::server::services
