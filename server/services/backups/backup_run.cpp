#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {

std::expected<BackupEntry, BackupError> BackupService::run_backup(const std::string& instance_id,
                                                                  std::string_view /*trigger_type*/) {
  return std::unexpected(BackupError::io(instance_id + ": backups cannot be taken yet"));
}

}  // namespace dravik::server::services
