#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/version_sync.hpp"
#include "server/web/controllers/instances/instance_requests.hpp"

namespace dravik::server::web::controllers::instances {

inline constexpr std::string_view kBackupScheduleMessage =
    "backupFrequency must be one of off, daily, weekly, monthly and backupTime must be in HH:MM 24-hour format";

// Follows a game version or loader change with the instance's mods, given
// the record as saved with the new version and loader. Blocking.
using ModVersionSync = std::function<std::expected<services::VersionSyncReport, services::ModServiceError>(
    const core::model::InstanceConfig& updated)>;

// A refused or failed update: its status and the plain-text sentence.
struct UpdateFailure {
  unsigned status = 500;
  std::string message;
};

// "7:30", "07:30" (and " 7:30" once trimmed) as "07:30"; none for anything
// that is not a time of day.
std::optional<std::string> normalize_backup_time(std::string_view text);

// PATCH/PUT/POST /api/instances/:id and /settings. The whole request is
// checked first (instance, port rules, backup schedule, properties rules,
// loader, version texts, JVM arguments), so a refusal changes nothing. Then
// the groups are applied in order: port, auto-start, retention, backup
// schedule, idle shutdown, server.properties, name and JVM arguments, game
// version and loader. A group that still fails answers its status and
// sentence followed by " (already applied: ...)" naming the groups applied
// before it. The view of the instance afterwards; after a change of game
// version or loader, `sync_mods` has run and the reply is its report with the
// view as `instance`. Blocking.
std::expected<nlohmann::json, UpdateFailure> update_instance_settings(instance::InstanceManager& instances,
                                                                      const std::string& id,
                                                                      const UpdateRequest& request,
                                                                      const ModVersionSync& sync_mods);

}  // namespace dravik::server::web::controllers::instances
