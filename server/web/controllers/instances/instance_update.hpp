#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/instance/instance_manager.hpp"
#include "server/web/controllers/instances/instance_requests.hpp"

namespace dravik::server::web::controllers::instances {

inline constexpr std::string_view kBackupScheduleMessage =
    "backupFrequency must be one of off, daily, weekly, monthly and backupTime must be in HH:MM 24-hour format";
inline constexpr std::string_view kModServiceMissingMessage =
    "Changing the game version or loader needs the mod service, which is not available yet";
inline constexpr unsigned kServiceUnavailableStatus = 503;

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
// loader, version texts, JVM arguments), so a refusal changes nothing; a
// change of game version or loader is refused with 503 until the mod service
// exists. Then the groups are applied in order: port, auto-start, retention,
// backup schedule, idle shutdown, server.properties, name and JVM arguments.
// A group that still fails answers its status and sentence followed by
// " (already applied: ...)" naming the groups applied before it. The view
// of the instance afterwards. Blocking.
std::expected<nlohmann::json, UpdateFailure> update_instance_settings(instance::InstanceManager& instances,
                                                                      const std::string& id,
                                                                      const UpdateRequest& request);

}  // namespace dravik::server::web::controllers::instances
