#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"
#include "core/model/version_text.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// Bodies of the instance endpoints, read as sent: nothing is trimmed here.
// Absent and null members are both "not given"; unknown members are
// skipped; a member given twice (an alias counts as its member) is refused.

struct CreateRequest {
  std::optional<std::string> name;
  std::optional<std::string> mc_version;      // mcVersion
  std::optional<std::string> loader_type;     // loaderType
  std::optional<std::string> loader_version;  // loaderVersion
  std::optional<bool> auto_start;             // autoStart
  std::optional<bool> auto_start_server;      // autoStartServer: only when autoStart is absent
  std::optional<std::string> java_args;       // javaArgs
};

struct UpdateRequest {
  std::optional<std::string> name;            // name, alias serverTitle
  std::optional<std::string> mc_version;      // mcVersion, alias minecraftVersion
  std::optional<std::string> loader_type;     // loaderType, alias modLoaderType
  std::optional<std::string> loader_version;  // loaderVersion, alias modLoaderVersion
  std::optional<std::string> java_args;
  std::optional<bool> auto_start;
  std::optional<bool> auto_start_server;
  std::optional<std::string> backup_frequency;
  std::optional<std::string> backup_time;
  std::optional<std::int32_t> backup_retention;
  // Absent is 0; 0 or less keeps the port. Null is refused, unlike the rest.
  std::int32_t external_port = 0;
  std::optional<bool> idle_shutdown_enabled;
  std::optional<std::uint32_t> idle_shutdown_minutes;
  std::optional<std::map<std::string, std::string>> server_properties;
};

struct CloneRequest {
  std::optional<std::string> name;
  std::optional<std::string> loader_type;
  std::optional<std::string> loader_version;
  bool copy_world = true;  // null refused
  bool copy_mods = true;   // null refused
};

struct EulaRequest {
  bool accepted = false;
};

// A key repeated inside `properties` keeps its later value.
struct ServerPropertiesRequest {
  std::optional<std::map<std::string, std::string>> properties;
};

core::json::Result<CreateRequest> read_create_request(const core::json::Node& node);
core::json::Result<UpdateRequest> read_update_request(const core::json::Node& node);
core::json::Result<CloneRequest> read_clone_request(const core::json::Node& node);
core::json::Result<EulaRequest> read_eula_request(const core::json::Node& node);
core::json::Result<ServerPropertiesRequest> read_server_properties_request(const core::json::Node& node);

// 400 "{field} must be 1-64 characters of letters, digits, '.', '-', '_' and '+'".
std::expected<void, ApiError> check_version_text(std::string_view field, std::string_view text);

// auto-start as requested: autoStart, else autoStartServer.
template <class Request>
std::optional<bool> requested_auto_start(const Request& request) {
  return request.auto_start ? request.auto_start : request.auto_start_server;
}

}  // namespace dravik::server::web::controllers::instances
