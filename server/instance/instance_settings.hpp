#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

inline constexpr std::uint32_t kMinIdleShutdownMinutes = 1;
inline constexpr std::string_view kBackupFrequencies[] = {"off", "daily", "weekly", "monthly"};

// Every setter is a SettingsBatch of one change: under the instance guard it
// copies the record, checks and changes the copy, writes instance.json and
// puts the copy back only if the record still exists. A failure leaves file
// and registry as they were. An unknown id is NotFound "Instance not found:
// {id}" before anything else. Each returns the saved record.

// Checks without changing anything (for a request handler's validation).
std::expected<void, InstanceError> check_external_port(const InstanceManager& manager, std::string_view id,
                                                       std::int32_t port);

// The port rules of check_external_port_rules, under the global port-change
// mutex; then the port binder serves the instance anew (even when the port
// did not change).
std::expected<InstanceConfig, InstanceError> set_external_port(InstanceManager& manager, const std::string& id,
                                                               std::int32_t port);

struct LaunchSettingsChange {
  std::optional<std::string> name;       // blank: keep
  std::optional<std::string> java_args;  // blank: "-Xms2G -Xmx4G"; checked by sanitize_java_args
};

// Renames (trimmed) and replaces the JVM arguments. Once saved, a rename is
// handed to the rename hook (the client sync manifest's title).
std::expected<InstanceConfig, InstanceError> validate_launch_settings(InstanceManager& manager, const std::string& id,
                                                                      const LaunchSettingsChange& change);

std::expected<InstanceConfig, InstanceError> set_auto_start(InstanceManager& manager, const std::string& id,
                                                            bool auto_start);
// Stored unchecked; the range is the caller's.
std::expected<InstanceConfig, InstanceError> set_backup_retention(InstanceManager& manager, const std::string& id,
                                                                  std::int32_t retention);
// Frequency one of kBackupFrequencies, time "HH:MM" on the 24-hour clock.
std::expected<void, InstanceError> check_backup_schedule(std::string_view frequency, std::string_view time);
// A part not given keeps the stored one, read under the guard, so two
// requests changing one part each both land.
std::expected<InstanceConfig, InstanceError> set_backup_schedule(InstanceManager& manager, const std::string& id,
                                                                 const std::optional<std::string>& frequency,
                                                                 const std::optional<std::string>& time);
// Minutes are stored clamped to 1-60.
std::expected<InstanceConfig, InstanceError> set_idle_shutdown(InstanceManager& manager, const std::string& id,
                                                               std::optional<bool> enabled,
                                                               std::optional<std::uint32_t> minutes);

// After a backup restore: replaces the registry's record with instance.json
// as found on disk, under the requested id whatever id the file holds (a
// missing id is the requested one). When the file is missing or cannot be
// read as a record, the registry's current record is kept (logged). Ports
// clashing with another record or the panel are repaired (the others keep
// theirs); the record is saved back whenever its id, its ports or the whole
// record differ from the file, so the next start-up loads it under this id.
// The port binder serves the instance anew, and the player tracker of its
// console re-reads players.json. An error leaves the registry unchanged.
std::expected<InstanceConfig, InstanceError> reload_instance_config(InstanceManager& manager, const std::string& id);

// A server.properties change as a request handler would make it: key and
// value must pass the properties writer's rules (Invalid otherwise).
std::expected<void, InstanceError> check_property_change(std::string_view key, std::string_view value);

}  // namespace dravik::server::instance
