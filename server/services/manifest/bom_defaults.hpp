#pragma once

#include <optional>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "core/model/instance_config.hpp"

namespace dravik::server::services {

// What a store without a default manifest answers while its file is missing
// or unusable: schema 0, no game version, empty lists, nothing optional.
core::export_::BillOfMaterials empty_bom();

// The manifest a new instance starts with: schema 1, the instance's game
// version and loader, empty lists, and its name as the title.
core::export_::BillOfMaterials default_instance_bom(std::string_view minecraft_version,
                                                    const std::optional<core::export_::ModLoaderInfo>& mod_loader,
                                                    std::string_view instance_name);
core::export_::BillOfMaterials default_instance_bom(const core::model::InstanceConfig& instance);

}  // namespace dravik::server::services
