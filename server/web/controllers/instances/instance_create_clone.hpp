#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_clone.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/controllers/instances/instance_requests.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kCreateRequiredMessage = "name, mcVersion and loaderType are required";
inline constexpr std::string_view kAllowedLoaderList = "forge, neoforge, fabric, quilt, vanilla";

// 400 "Invalid loaderType '{trimmed}'. Allowed loaders: forge, neoforge, ...".
ApiError invalid_loader_type(std::string_view trimmed);

// POST /api/instances: checks the whole request (presence, loader, versions),
// then creates the instance with its JVM arguments and auto-start flag in
// one registry call, so a refused request creates nothing. The view of the
// new instance. Blocking.
std::expected<nlohmann::json, ApiError> create_instance_from_request(instance::InstanceManager& instances,
                                                                     const CreateRequest& request);

// The clone operation's request; 400 for a loader version that is not
// version text. The loader type is checked by the clone itself.
std::expected<instance::CloneInstanceRequest, ApiError> clone_request_from(const CloneRequest& request);

// Warns when the copy's server.properties enables RCON: the copy keeps the
// source's RCON port and would collide with it. Blocking.
void warn_if_rcon_shared(const instance::InstanceManager& instances, const core::model::InstanceConfig& copy,
                         std::string_view source_id);

}  // namespace dravik::server::web::controllers::instances
