/*
 * Reads the JSON bodies of the instance endpoints into plain request structs and checks version
 * texts. Each reader function fills a fresh struct through an ObjectReader, which is given the
 * struct's name, and ends with finish, which yields either the struct or the error. The kind of
 * call chosen for a member sets how absence and null are treated. Values are not judged here
 * beyond their JSON shape; the handlers do that later, with check_version_text for versions.
 */
#include "server/web/controllers/instances/instance_requests.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace json = core::json;

json::Result<CreateRequest> read_create_request(const json::Node& node) {
  CreateRequest request;
  json::ObjectReader reader{"CreateRequest", node};
  reader.optional("name", request.name);
  reader.optional("mcVersion", request.mc_version);
  reader.optional("loaderType", request.loader_type);
  reader.optional("loaderVersion", request.loader_version);
  // Read as two separate members and not as aliases, so a body may carry both;
  // requested_auto_start picks between them.
  reader.optional("autoStart", request.auto_start);
  reader.optional("autoStartServer", request.auto_start_server);
  reader.optional("javaArgs", request.java_args);
  // The calls above return nothing that is looked at, so a bad member shows up only here; finish
  // has to come last.
  return reader.finish(request);
}

json::Result<UpdateRequest> read_update_request(const json::Node& node) {
  UpdateRequest request;
  json::ObjectReader reader{"UpdateRequest", node};
  // Either spelling fills the same field. A body with both name and serverTitle counts as giving
  // the member twice and is refused.
  reader.aliased({"name", "serverTitle"}, request.name);
  reader.aliased({"mcVersion", "minecraftVersion"}, request.mc_version);
  reader.aliased({"loaderType", "modLoaderType"}, request.loader_type);
  reader.aliased({"loaderVersion", "modLoaderVersion"}, request.loader_version);
  reader.optional("javaArgs", request.java_args);
  reader.optional("autoStart", request.auto_start);
  reader.optional("autoStartServer", request.auto_start_server);
  reader.optional("backupFrequency", request.backup_frequency);
  reader.optional("backupTime", request.backup_time);
  reader.optional("backupRetention", request.backup_retention);
  // The field is a plain integer with no state for "not given", so an absent member leaves the
  // struct's 0, which keeps the port.
  reader.defaulted("externalPort", request.external_port);
  reader.optional("idleShutdownEnabled", request.idle_shutdown_enabled);
  reader.optional("idleShutdownMinutes", request.idle_shutdown_minutes);
  reader.optional("serverProperties", request.server_properties);
  return reader.finish(request);
}

json::Result<CloneRequest> read_clone_request(const json::Node& node) {
  CloneRequest request;
  json::ObjectReader reader{"CloneRequest", node};
  reader.optional("name", request.name);
  reader.optional("loaderType", request.loader_type);
  reader.optional("loaderVersion", request.loader_version);
  // Absent leaves the struct's true, so an empty body asks for a copy with both world and mods.
  reader.defaulted("copyWorld", request.copy_world);
  reader.defaulted("copyMods", request.copy_mods);
  return reader.finish(request);
}

json::Result<EulaRequest> read_eula_request(const json::Node& node) {
  EulaRequest request;
  json::ObjectReader reader{"EulaRequest", node};
  // Must be present: the struct's false is never passed off as the client's answer.
  reader.required("accepted", request.accepted);
  return reader.finish(request);
}

json::Result<ServerPropertiesRequest> read_server_properties_request(const json::Node& node) {
  ServerPropertiesRequest request;
  json::ObjectReader reader{"ServerPropertiesRequest", node};
  // Lets the handler tell an absent member (nullopt) from an empty object (an empty map).
  reader.optional("properties", request.properties);
  return reader.finish(request);
}

// The field name only goes into the message, so callers pass the JSON spelling the client sent,
// such as "mcVersion". By the rule in that message "1.20.1" is accepted, while "1.20 1" is refused
// for its space.
std::expected<void, ApiError> check_version_text(std::string_view field, std::string_view text) {
  if (core::model::is_version_text(text)) return {};
  return std::unexpected(ApiError::bad_request(
      fmt::format("{} must be 1-64 characters of letters, digits, '.', '-', '_' and '+'", field)));
}

}  // namespace dravik::server::web::controllers::instances
