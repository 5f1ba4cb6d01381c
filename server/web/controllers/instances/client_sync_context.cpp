/*
 * Builds what the mod and pack services need to work on one instance: its folders, its store, the
 * download clients and a way to hold the instance. An id is first resolved to its config in the
 * registry, and the paths and the hold are made from that config. Building the context locks
 * nothing: the hold is a callable that takes the guard only when it is called.
 */
#include "server/web/controllers/instances/client_sync_context.hpp"

#include <fmt/format.h>

#include <utility>

#include "server/instance/instance_manager.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace {

using services::ModServiceError;

// The instance's guard, taken only while it is registered: a delete takes the
// record out under that guard before its folder goes, so what is written
// while it is held lands in the instance's own folder, or nothing is.
services::HoldOwner instance_hold(const std::shared_ptr<instance::InstanceManager>& instances, std::string id) {
  // A weak pointer, so a context that is kept does not keep the manager alive. When the manager is
  // gone, the answer is the same as for a removed instance.
  return [registry = std::weak_ptr(instances),
          id = std::move(id)]() -> std::expected<services::OwnerHold, ModServiceError> {
    const auto gone = [&] {
      return std::unexpected(ModServiceError::not_found(fmt::format("Instance not found: {}", id)));
    };
    const auto manager = registry.lock();
    if (!manager) return gone();
    auto guard = manager->lock_instance(id);
    // Only a missing instance counts as not found; any other failure to lock becomes a conflict
    // with the registry's text.
    if (!guard && guard.error().kind == core::model::InstanceError::Kind::NotFound) return gone();
    if (!guard) return std::unexpected(ModServiceError::conflict(guard.error().message));
    // The wait may have been for the delete that took it out.
    if (!manager->is_registered(id)) return gone();
    // The guard lives as long as the last copy of this pointer, so a caller keeps the instance
    // locked by keeping the hold.
    return std::make_shared<instance::InstanceGuard>(std::move(*guard));
  };
}

}  // namespace

ClientSyncContext client_sync_context(const AppState& state, const core::model::InstanceConfig& instance) {
  // The same store goes to the context itself, the mods and the packs, so all three work on one
  // instance's record.
  auto store = services::instance_bom_store(*state.bom_stores, *state.instances, instance.id);
  const auto folder = state.instances->instances_dir() / instance.id;
  const auto hold = instance_hold(state.instances, instance.id);
  return ClientSyncContext{
      .instance_id = instance.id,
      .bom = store,
      .mods = services::ModsContext{.mods_dir = folder / "mods",
                                    .store = store,
                                    .curseforge_api_key = state.curseforge_api_key,
                                    .modrinth = state.modrinth,
                                    .curseforge = state.curseforge,
                                    .downloads = state.outgoing_client,
                                    .hold_owner = hold},
      .packs = services::PacksContext{.shaderpacks_dir = folder / "shaderpacks",
                                      .resourcepacks_dir = folder / "resourcepacks",
                                      .store = store,
                                      .curseforge_api_key = state.curseforge_api_key,
                                      .modrinth = state.modrinth,
                                      .curseforge = state.curseforge,
                                      .downloads = state.outgoing_client,
                                      .hold_owner = hold},
  };
}

// The context is built from the config found, not from the id passed in. A failed lookup ends here
// with the registry's error mapped, before a store is asked for.
std::expected<ClientSyncContext, ApiError> sync_context_for_instance_id(const AppState& state, std::string_view id) {
  auto config = state.instances->get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  return client_sync_context(state, *config);
}

}  // namespace dravik::server::web::controllers::instances
