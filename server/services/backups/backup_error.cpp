/*
 * Maps a registry error to the backup error of the same kind. Four kinds pass on the bare message,
 * while Io takes the text of fmt_instance_error().
 */
#include "server/services/backups/backup_error.hpp"

namespace dravik::server::services {

BackupError backup_error_from(const core::model::InstanceError& error) {
  using Kind = core::model::InstanceError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return BackupError::not_found(error.message);
    case Kind::Conflict:
      return BackupError::conflict(error.message);
    case Kind::Invalid:
      return BackupError::invalid(error.message);
    case Kind::TooLarge:
      return BackupError::too_large(error.message);
    // Leaves the switch for the shared fallback below, which also catches a value that has no case
    // here.
    case Kind::Io:
      break;
  }
  return BackupError::io(core::model::fmt_instance_error(error));
}

}  // namespace dravik::server::services
