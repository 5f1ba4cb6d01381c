#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "server/instance/eula.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/controllers/instances/instance_requests.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kEulaUrl = "https://aka.ms/MinecraftEULA";
static_assert(instance::kEulaFileText.find(kEulaUrl) != std::string_view::npos,
              "eula.txt names the page the endpoint shows");
inline constexpr std::string_view kEulaRefusalMessage = R"({"accepted":true} is required to accept the EULA)";
inline constexpr std::string_view kPropertiesRequiredMessage = "properties map is required";

// Every handler below looks the instance up first (404 "Instance not found:
// {id}") unless it refuses the request outright. All are blocking.

// GET eula: {"accepted":..,"eulaUrl":..}; creates nothing.
std::expected<nlohmann::json, ApiError> read_eula_state(const instance::InstanceManager& instances,
                                                        const std::string& id);
// POST eula: 400 with kEulaRefusalMessage for `accepted` false, whatever the
// id; else writes eula.txt (creating the server folder): {"accepted":true}.
std::expected<nlohmann::json, ApiError> accept_eula(instance::InstanceManager& instances, const std::string& id,
                                                    const EulaRequest& request);
// GET server-properties: {"properties":{key: value}} with the later of
// repeated keys; a missing file is empty and the folder is not created.
std::expected<nlohmann::json, ApiError> read_instance_properties(const instance::InstanceManager& instances,
                                                                 const std::string& id);
// POST/PUT server-properties: 400 for no or an empty map (before the lookup)
// and for a key or value the properties writer refuses; then every entry in
// key order into server.properties, the rest of the file kept: {"ok":true}.
std::expected<nlohmann::json, ApiError> save_instance_properties(const instance::InstanceManager& instances,
                                                                 const std::string& id,
                                                                 const ServerPropertiesRequest& request);

// The writer's refusal of any entry, as 400 with its sentence.
std::expected<void, ApiError> check_property_entries(const std::map<std::string, std::string>& entries);
// Sets `entries` in server.properties of `server_dir` (a missing file or one
// that is not a regular file starts empty) and writes it back whole, under
// the folder's properties lock (409 when it stays taken). File failures are
// 500 with the system's text.
std::expected<void, ApiError> apply_property_entries(process::PropertiesLocks& locks,
                                                     const std::filesystem::path& server_dir,
                                                     const std::map<std::string, std::string>& entries);

}  // namespace dravik::server::web::controllers::instances
