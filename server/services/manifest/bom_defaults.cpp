/*
 * Builds the two starting manifests, told apart by schema version 0 or 1; members not assigned
 * here keep the defaults of BillOfMaterials.
 */
#include "server/services/manifest/bom_defaults.hpp"

#include <string>

namespace dravik::server::services {

core::export_::BillOfMaterials empty_bom() {
  core::export_::BillOfMaterials bom;
  bom.schema_version = 0;
  return bom;
}

core::export_::BillOfMaterials default_instance_bom(std::string_view minecraft_version,
                                                    const std::optional<core::export_::ModLoaderInfo>& mod_loader,
                                                    std::string_view instance_name) {
  core::export_::BillOfMaterials bom;
  bom.schema_version = 1;
  bom.minecraft_version = std::string(minecraft_version);
  bom.mod_loader = mod_loader;
  bom.server_title = std::string(instance_name);
  return bom;
}

// Forwards to the overload above, so a stored instance and its separate values give the same
// manifest.
core::export_::BillOfMaterials default_instance_bom(const core::model::InstanceConfig& instance) {
  return default_instance_bom(instance.minecraft_version, instance.mod_loader, instance.name);
}

}  // namespace dravik::server::services
