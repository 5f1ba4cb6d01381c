#pragma once

#include <nlohmann/json.hpp>

#include "server/services/backups/backup_entry.hpp"

namespace dravik::server::web::views {

// The backup object of the replies: every member of the record, as stored.
nlohmann::json render_backup_entry(const services::BackupEntry& entry);

}  // namespace dravik::server::web::views
