#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/error.hpp"
#include "core/model/mod_loader_info.hpp"

namespace dravik::server::config {

// Where instances run: as local child processes or in Docker containers.
enum class ExecutionDriverKind { native, docker };

inline constexpr std::string_view kDefaultServerTitle = "My Minecraft Server";
inline constexpr std::string_view kDefaultMinecraftVersion = "1.21.4";
inline constexpr std::string_view kDefaultModLoaderType = "fabric";
inline constexpr std::string_view kDefaultJavaArgs = "-Xms2G -Xmx4G";
inline constexpr std::int32_t kDefaultWebPort = 25564;
inline constexpr std::int32_t kDefaultMcPort = 25566;
inline constexpr std::int32_t kDefaultPublicPort = 25565;

// The `cloud` block of config.json: settings of cloud node mode.
struct CloudConfig {
  bool enabled = false;
  std::string node_id = "node1";
  std::string central_api_url = "http://127.0.0.1:3000";
  std::string internal_api_secret;
  std::uint64_t heartbeat_interval_secs = 10;

  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

// The global configuration kept in config.json. Members are written in this
// order under the camelCase keys named beside them.
struct ServerConfig {
  std::int32_t web_port = kDefaultWebPort;                             // webPort
  std::int32_t mc_port = kDefaultMcPort;                               // mcPort
  std::int32_t public_port = kDefaultPublicPort;                       // publicPort
  std::string server_title = std::string(kDefaultServerTitle);         // serverTitle
  std::string minecraft_version = std::string(kDefaultMinecraftVersion);  // minecraftVersion
  core::model::ModLoaderInfo mod_loader{std::string(kDefaultModLoaderType), "", std::nullopt};  // modLoader
  std::string java_args = std::string(kDefaultJavaArgs);               // javaArgs
  bool auto_start_server = false;                                      // autoStartServer
  std::string curseforge_api_key;                                      // curseforgeApiKey
  bool http_proxy = true;                                              // httpProxy
  ExecutionDriverKind execution_driver = ExecutionDriverKind::native;  // executionDriver
  CloudConfig cloud;                                                   // cloud

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The record config.json falls back to: the defaults above, normalised.
ServerConfig default_server_config();

// Fills empty texts with their defaults and puts the loader type into its
// canonical form (an unknown type becomes "vanilla" without a version).
// Only texts of length zero are replaced.
void normalize_server_config(ServerConfig& config);

// Reads the text of config.json. Errors carry serde's wording and the place
// where reading stopped, e.g. "missing field `javaArgs` at line 9 column 1".
core::json::Result<ServerConfig> parse_server_config(std::string_view text);

// The ports must be usable TCP ports; a value outside 1-65535 is refused
// with e.g. "webPort 70000 is outside 1-65535".
std::expected<void, std::string> check_server_ports(const ServerConfig& config);

// config.json's text: two-space indentation, no newline after the last "}".
std::string serialize_server_config(const ServerConfig& config);

// Writes config.json whole and atomically with mode 0600 (it holds API keys
// and the cloud secret). Error: "Could not write <path>: <reason>".
std::expected<void, std::string> save_server_config(const std::filesystem::path& path,
                                                    const ServerConfig& config);
// The same with the operating system's error as it is.
std::expected<void, std::error_code> write_config_file(const std::filesystem::path& path,
                                                       const ServerConfig& config);

std::string_view execution_driver_name(ExecutionDriverKind kind);

}  // namespace dravik::server::config
