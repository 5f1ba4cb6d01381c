#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"
#include "core/model/mod_loader_info.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::settings {

using namespace dravik::server::web::routing;

// The body of a settings update: every member optional, absent and null
// leave the setting alone, other members are ignored.
struct ConfigUpdate {
  std::optional<std::string> server_title;
  std::optional<core::model::ModLoaderInfo> mod_loader;
  std::optional<bool> auto_start_server;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> curseforge_api_key;
  // Ordered by key bytes, the order the pairs are written in.
  std::optional<std::map<std::string, std::string>> server_properties;
  std::optional<std::string> java_args;

  // Whether the legacy manifest mirrors something of this update.
  bool touches_manifest() const { return server_title || minecraft_version || mod_loader; }
  bool has_properties() const { return server_properties && !server_properties->empty(); }
};

// "Invalid mod loader '{type as sent}'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla"
inline constexpr std::string_view kInvalidLoaderFormat = "Invalid mod loader '{}'. Allowed loaders: {}";

core::json::Result<ConfigUpdate> read_config_update(const core::json::Node& node);

// Checks everything an update could be refused for, so a refused update
// changes nothing: the loader type must name a loader (it comes back in its
// canonical lower-case form) and every server.properties pair must pass the
// properties writer's rules. Refusals are BadRequest.
std::expected<ConfigUpdate, ApiError> check_config_update(ConfigUpdate update);

}  // namespace dravik::server::web::controllers::settings
