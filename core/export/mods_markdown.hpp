#pragma once

#include <optional>
#include <string>

#include "core/export/bill_of_materials.hpp"

namespace dravik::core::export_ {

// "Vanilla" without a loader, else "<type> <version>" (e.g. "fabric 0.16.9").
std::string loader_label(const std::optional<ModLoaderInfo>& loader);

// A heading, the game version and loader, and a table with one row per mod
// (every row, enabled or not). Cell text has `|` escaped and line breaks
// turned into spaces so that it cannot break the table.
std::string render_mods_markdown(const BillOfMaterials& bom);

}  // namespace dravik::core::export_
