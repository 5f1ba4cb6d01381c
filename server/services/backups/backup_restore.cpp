#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {

std::expected<void, BackupError> BackupService::restore_backup(const std::string& instance_id,
                                                               const std::string& /*backup_id*/) {
  return std::unexpected(BackupError::io(instance_id + ": backups cannot be restored yet"));
}

}  // namespace dravik::server::services
