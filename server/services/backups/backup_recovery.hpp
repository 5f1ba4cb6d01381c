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
  std::size_t restores_rolled_back = 0;  // instances put back as they were before a restore
  std::size_t rollbacks_removed = 0;     // finished restores' rollback folders
};

// Puts right what a panel killed during a restore left under <data>/backups,
// before the instances are loaded:
//  - a rollback folder named by a backup id holds the instance as it was
//    before a restore that never finished: the partly restored instance
//    folder goes and the rollback folder moves back in its place;
//  - a finished restore's rollback folder (kFinishedRollbackPrefix) is removed.
// Archives are left alone: a run writes its archive under a temporary name
// (which the start-up sweep of temporaries removes) and renames it into place
// only once it is whole, so every file under an archive's name is complete,
// whether or not its record was written, and whoever put it there.
// Everything is done beneath the data folder, links never followed.
BackupRecovery recover_interrupted_backups(const std::filesystem::path& data_dir);

}  // namespace dravik::server::services
