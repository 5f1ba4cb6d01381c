#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/model/instance_error.hpp"
#include "core/model/mod_loader_info.hpp"

namespace dravik::core::model {

inline constexpr std::string_view kDefaultInstanceName = "New Dravik Server";
inline constexpr std::string_view kDefaultInstanceJavaArgs = "-Xms2G -Xmx4G";
inline constexpr std::string_view kDefaultBackupFrequency = "off";
inline constexpr std::string_view kDefaultBackupTime = "02:00";
inline constexpr std::int32_t kDefaultBackupRetention = 10;
inline constexpr std::uint32_t kDefaultIdleShutdownMinutes = 5;
inline constexpr std::string_view kInstanceFileName = "instance.json";

// Everything the panel remembers about one managed game server, stored as
// instance.json in the instance's folder. Members are written in this order
// under the camelCase keys named beside them. Ports and the retention are
// signed 32-bit and kept as stored, even outside 0-65535.
struct InstanceConfig {
  std::string id;                                                  // id
  std::string name = std::string(kDefaultInstanceName);            // name
  std::string minecraft_version;                                   // minecraftVersion
  std::optional<ModLoaderInfo> mod_loader;                         // modLoader (none: vanilla)
  std::int32_t internal_mc_port = 0;                               // internalMcPort (required)
  std::int32_t external_mc_port = 0;                               // externalMcPort (<= 0: none yet)
  std::string java_args = std::string(kDefaultInstanceJavaArgs);   // javaArgs
  bool auto_start = false;                                         // autoStart
  std::string backup_frequency = std::string(kDefaultBackupFrequency);  // backupFrequency
  std::string backup_time = std::string(kDefaultBackupTime);       // backupTime
  std::int32_t backup_retention = kDefaultBackupRetention;         // backupRetention
  bool idle_shutdown_enabled = false;                              // idleShutdownEnabled
  std::uint32_t idle_shutdown_minutes = kDefaultIdleShutdownMinutes;  // idleShutdownMinutes
  std::optional<std::string> last_shutdown_reason;                 // lastShutdownReason
  std::optional<std::string> subdomain;                            // subdomain

  friend bool operator==(const InstanceConfig&, const InstanceConfig&) = default;
};

// Reads the text of instance.json: unknown members skipped, repeated members
// refused, missing members defaulted (internalMcPort is required). A missing
// `id` becomes `fallback_id` when given, else a fresh new_instance_id().
// Errors name "struct InstanceConfig" and carry line and column.
json::Result<InstanceConfig> read_instance_config(std::string_view text,
                                                  std::optional<std::string_view> fallback_id = std::nullopt);

// The file's text: two-space indentation, members in declaration order,
// `modLoader` and `subdomain` left out when absent, `lastShutdownReason`
// always present (null when absent), no trailing newline.
std::string serialize_instance_config(const InstanceConfig& config);

// Writes `instances_dir`/<id>/instance.json atomically. The folder must exist;
// an id that is not a valid instance id is refused (Invalid) before any path
// is built. A failed write is Io with the system's error.
std::expected<void, InstanceError> save_instance_config(const std::filesystem::path& instances_dir,
                                                        const InstanceConfig& config);

// Loader edits shared by cloning and the update endpoint. "vanilla" (any
// ASCII case) removes the loader; another name replaces only `type`, or
// creates a loader with an empty version.
void set_loader_type(InstanceConfig& config, std::string_view name);
// Replaces only `version`, or creates a loader of type "vanilla".
void set_loader_version(InstanceConfig& config, std::string_view version);

}  // namespace dravik::core::model
