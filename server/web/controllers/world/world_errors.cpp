/*
 * Turns failures of the instance registry and of preview generation into API errors for the world
 * routes. An id must first resolve to an instance folder and is then looked up in the registry.
 * Generation errors are mapped by kind and keep their message.
 */
#include "server/web/controllers/world/world_errors.hpp"

#include "core/model/instance_id.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::world {

using routing::ApiError;

std::expected<void, ApiError> known_instance(const AppState& state, const std::string& id) {
  if (!core::model::instance_folder(state.instances->instances_dir(), id)) {
    return std::unexpected(ApiError::not_found("Instance not found: " + id));
  }
  if (auto found = state.instances->get_instance(id); !found) {
    return std::unexpected(instances::api_error_from_registry_error(found.error()));
  }
  return {};
}

ApiError generation_error(services::preview::GenerationError error) {
  switch (error.kind) {
    case services::preview::GenerationError::Kind::conflict:
      return ApiError::conflict(std::move(error.message));
    case services::preview::GenerationError::Kind::unavailable:
      return ApiError::service_unavailable(std::move(error.message));
    // Breaks instead of returning, so this kind and a value outside the enumerators share the
    // internal error below.
    case services::preview::GenerationError::Kind::failed:
      break;
  }
  return ApiError::internal(std::move(error.message));
}

}  // namespace dravik::server::web::controllers::world
