#pragma once

#include <string_view>

namespace dravik::server::services {

// backups/<instance>/rollback/<backup id> holds the previous instance folder
// while a restore runs.
inline constexpr std::string_view kRollbackFolderName = "rollback";
inline constexpr std::string_view kBackupArchiveNotFound = "Backup archive not found: {}";
inline constexpr std::string_view kRestoreRolledBack = "Restore failed; instance state has been rolled back: {}";

}  // namespace dravik::server::services
