#pragma once

// When two mod rows are the same mod: de-duplication of a manifest and the
// identity key used to compare two manifests.

#include <string>

#include "core/export/bill_of_materials.hpp"

namespace dravik::core::export_ {

// Of all rows sharing a file name (ASCII case-insensitive) or a project
// (origin + trimmed id, ASCII case-insensitive), the last one stays, where it
// was. Other members are untouched.
void dedupe_bom_mods(BillOfMaterials& bom);

// "origin:id" (lowered, id trimmed) when both are set and the id is not
// blank, else "slug:<slug>" for a non-blank slug, else the lowered file name.
std::string mod_identity_key(const ModEntry& entry);

}  // namespace dravik::core::export_
