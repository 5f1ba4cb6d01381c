/*
 * Looks an instance up in the registry and pairs its id with its bom store, or returns the
 * registry's error as an ApiError.
 */
#include "server/web/controllers/client_sync_context.hpp"

#include "server/services/instance_bom_store.hpp"
#include "server/web/controllers/instance_paths.hpp"

namespace dravik::server::web::controllers {

std::expected<ClientSyncContext, ApiError> sync_context_for_instance_id(const AppState& state, std::string_view id) {
  auto config = state.instances->get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  // The store is fetched under the registry's id, not the requested text.
  return ClientSyncContext{
      .instance_id = config->id,
      .bom = services::instance_bom_store(*state.bom_stores, *state.instances, config->id),
  };
}

}  // namespace dravik::server::web::controllers
