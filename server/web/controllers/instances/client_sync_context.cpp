#include "server/web/controllers/instances/client_sync_context.hpp"

#include "server/services/manifest/instance_bom_store.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

ClientSyncContext client_sync_context(const AppState& state, const core::model::InstanceConfig& instance) {
  auto store = services::instance_bom_store(*state.bom_stores, *state.instances, instance.id);
  const auto folder = state.instances->instances_dir() / instance.id;
  return ClientSyncContext{
      .instance_id = instance.id,
      .bom = store,
      .mods = services::ModsContext{.mods_dir = folder / "mods",
                                    .store = store,
                                    .curseforge_api_key = state.curseforge_api_key,
                                    .modrinth = state.modrinth,
                                    .curseforge = state.curseforge,
                                    .downloads = state.outgoing_client},
      .packs = services::PacksContext{.shaderpacks_dir = folder / "shaderpacks",
                                      .resourcepacks_dir = folder / "resourcepacks",
                                      .store = store,
                                      .curseforge_api_key = state.curseforge_api_key,
                                      .modrinth = state.modrinth,
                                      .curseforge = state.curseforge,
                                      .downloads = state.outgoing_client},
  };
}

std::expected<ClientSyncContext, ApiError> sync_context_for_instance_id(const AppState& state, std::string_view id) {
  auto config = state.instances->get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  return client_sync_context(state, *config);
}

}  // namespace dravik::server::web::controllers::instances
