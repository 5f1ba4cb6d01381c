#pragma once

#include <string_view>

namespace dravik::server::services {

// backups/<instance>/rollback/<backup id> holds the previous instance folder
// while a restore runs.
inline constexpr std::string_view kRollbackFolderName = "rollback";
inline constexpr std::string_view kBackupArchiveNotFound = "Backup archive not found: {}";
inline constexpr std::string_view kRestoreRolledBack = "Restore failed; instance state has been rolled back: {}";

namespace detail {
// renameat(2) as the restore moves instance folders; tests put a failing one
// in (EXDEV, as when backups/ is on another file system). nullptr: renameat.
using RenameAt = int (*)(int old_dir, const char* old_name, int new_dir, const char* new_name);
void set_restore_rename(RenameAt rename);
}  // namespace detail

}  // namespace dravik::server::services
