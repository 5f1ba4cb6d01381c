/*
 * Ties an instance id to its manifest store in a BomStoreRegistry. Both lookups build the same
 * path from the instances folder and the id, so the store one registers is the store the other
 * finds. The default manifest is handed over as a callback that looks the instance up only when it
 * runs.
 */
#include "server/services/manifest/instance_bom_store.hpp"

#include "server/services/manifest/bom_defaults.hpp"
#include "server/services/manifest/bom_title.hpp"

namespace dravik::server::services {

DefaultBomProvider instance_default_bom_provider(std::weak_ptr<const instance::InstanceLookup> registry,
                                                 std::string id) {
  // Owns the id and holds the registry weakly, so the callback may outlive the caller's arguments
  // without keeping the registry alive.
  return [registry = std::move(registry), id = std::move(id)]() -> std::optional<core::export_::BillOfMaterials> {
    auto owner = registry.lock();
    if (!owner) return std::nullopt;
    auto config = owner->get_instance(id);
    if (!config) return std::nullopt;
    return default_instance_bom(*config);
  };
}

std::shared_ptr<BomStore> instance_bom_store(BomStoreRegistry& stores, const instance::InstanceLookup& instances,
                                             std::string_view id) {
  return stores.store_for(instance_bom_path(instances.instances_dir() / id),
                          instance_default_bom_provider(instances.weak_lookup(), std::string(id)));
}

std::shared_ptr<BomStore> find_instance_bom_store(const BomStoreRegistry& stores,
                                                  const instance::InstanceLookup& instances, std::string_view id) {
  return stores.find(instance_bom_path(instances.instances_dir() / id));
}

}  // namespace dravik::server::services
