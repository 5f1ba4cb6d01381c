#pragma once

// Mod-by-mod comparison of two manifests by identity key (restoring a
// snapshot shows it to the administrator).

#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"

namespace dravik::core::export_ {

struct ModUpdate {
  ModEntry current;
  ModEntry incoming;
  friend bool operator==(const ModUpdate&, const ModUpdate&) = default;
};

struct BomDiff {
  std::vector<ModEntry> to_add;
  std::vector<ModUpdate> to_update;
  std::vector<ModEntry> unchanged;
  std::vector<ModEntry> to_remove;
  friend bool operator==(const BomDiff&, const BomDiff&) = default;
};

// Rows are equal when their file names match (ASCII case-insensitive), their
// sha1 match when both have one (ASCII case-insensitive) and their versions
// match when both have one. Every row in the result is a copy.
BomDiff diff_bom_mods(std::span<const ModEntry> current, std::span<const ModEntry> incoming);

// {"toAdd": [...], "toRemove": [...], "toUpdate": [{"current", "incoming"}],
// "unchanged": [...]} with rows in their value form.
nlohmann::json bom_diff_to_json(const BomDiff& diff);

}  // namespace dravik::core::export_
