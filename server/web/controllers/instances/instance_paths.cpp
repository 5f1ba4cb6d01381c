/*
 * Gives the instance endpoints their shared error mapping and the path of an instance's server
 * folder. The path lookup goes from id to registry entry, to checked folder, to a directory that
 * exists on disk, and stops with an ApiError at the first step that fails. The AppState overload
 * only forwards to the one taking the manager.
 */
#include "server/web/controllers/instances/instance_paths.hpp"

#include <system_error>

#include "core/model/instance_id.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

ApiError api_error_from_registry_error(const core::model::InstanceError& error) {
  // An I/O failure reads with the system's text.
  const bool io = error.kind == core::model::InstanceError::Kind::Io;
  return api_error_by_kind(error.kind, io ? core::model::fmt_instance_error(error) : error.message);
}

std::expected<std::filesystem::path, ApiError> resolve_instance_server_dir(const AppState& state,
                                                                           std::string_view id) {
  return resolve_instance_server_dir(*state.instances, id);
}

std::expected<std::filesystem::path, ApiError> resolve_instance_server_dir(const instance::InstanceManager& instances,
                                                                           std::string_view id) {
  auto config = instances.get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  // A registered id always passes, but the path is built only from a checked one.
  const auto folder = core::model::instance_folder(instances.instances_dir(), config->id);
  if (!folder) return std::unexpected(api_error_from_registry_error(
      core::model::InstanceError::not_found("Instance not found: " + std::string(id))));
  std::filesystem::path server_dir = *folder / kServerFolder;
  std::error_code ec;
  // For a folder that already exists this returns false without setting ec, so success is judged
  // by ec and not by the return value.
  std::filesystem::create_directories(server_dir, ec);
  if (ec) return std::unexpected(map_io_error(ec));
  return server_dir;
}

}  // namespace dravik::server::web::controllers::instances
