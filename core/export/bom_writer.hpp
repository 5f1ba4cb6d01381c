#pragma once

// The written forms of the manifest. Files and share codes keep declaration
// order and leave absent members out (never null); the value forms are
// key-ordered nlohmann::json objects for replies that embed them.

#include <string>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"

namespace dravik::core::export_ {

// The manifest as a JSON tree in declaration order (the source of every
// text form).
nlohmann::ordered_json bom_to_ordered_json(const BillOfMaterials& bom);

// bom.json, served manifests, snapshot files: two-space indentation, no
// trailing line break.
std::string write_bom_pretty(const BillOfMaterials& bom);
// Share-code payload: no whitespace at all.
std::string write_bom_compact(const BillOfMaterials& bom);

// Value forms (members in key byte order when written).
nlohmann::json mod_entry_to_json(const ModEntry& entry);
nlohmann::json serialize_mod_side(ModSide side);
nlohmann::json mod_loader_info_to_json(const ModLoaderInfo& info);

}  // namespace dravik::core::export_
