#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/instance/instance_lookup.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/manifest/bom_store_registry.hpp"

namespace dravik::server::services {

// The manifest an instance's bom.json starts from: built from the instance as
// the registry knows it when asked, so a rename or version change shows.
// None once the instance or the registry is gone.
DefaultBomProvider instance_default_bom_provider(std::weak_ptr<const instance::InstanceLookup> registry,
                                                 std::string id);

// The store of instance `id`'s bom.json with the instance's default manifest.
// Every caller that works on an instance's manifest gets its store here, so
// all of them share one store and one default.
std::shared_ptr<BomStore> instance_bom_store(BomStoreRegistry& stores, const instance::InstanceLookup& instances,
                                             std::string_view id);

// The store instance_bom_store made for instance `id`, while it is
// registered; none before its first use. Touches no file.
std::shared_ptr<BomStore> find_instance_bom_store(const BomStoreRegistry& stores,
                                                  const instance::InstanceLookup& instances, std::string_view id);

}  // namespace dravik::server::services
