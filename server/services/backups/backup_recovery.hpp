#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace dravik::server::services {

// A finished restore renames its rollback folder to this prefix and the
// backup id before removing it, so a kill during that removal is told apart
// from one during the restore itself.
inline constexpr std::string_view kFinishedRollbackPrefix = ".done-";

struct BackupRecovery {
  std::size_t archives_removed = 0;     // archives whose record was never written
  std::size_t restores_rolled_back = 0;  // instances put back as they were before a restore
  std::size_t rollbacks_removed = 0;     // finished restores' rollback folders
};

// Puts right what a panel killed during a backup or a restore left under
// <data>/backups, before the instances are loaded:
//  - an archive without its record (the run died before the record, which is
//    written last) is removed; nothing lists or restores it;
//  - a rollback folder named by a backup id holds the instance as it was
//    before a restore that never finished: the partly restored instance
//    folder goes and the rollback folder moves back in its place;
//  - a finished restore's rollback folder (kFinishedRollbackPrefix) is removed.
// Everything is done beneath the data folder, links never followed.
BackupRecovery recover_interrupted_backups(const std::filesystem::path& data_dir);

}  // namespace dravik::server::services
