/*
 * Turns a stored backup record into one flat JSON object, copying its members under camelCase keys
 * without deriving, filtering or defaulting anything on the way.
 */
#include "server/web/views/backup_entry_view.hpp"

namespace dravik::server::web::views {

nlohmann::json render_backup_entry(const services::BackupEntry& entry) {
  return nlohmann::json{
      {"filename", entry.filename},   {"id", entry.id},           {"instanceId", entry.instance_id},
      {"logs", entry.logs},           {"sizeBytes", entry.size_bytes}, {"status", entry.status},
      {"timestamp", entry.timestamp}, {"triggerType", entry.trigger_type},
  };
}

}  // namespace dravik::server::web::views
