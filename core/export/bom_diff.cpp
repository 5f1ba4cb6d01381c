/*
 * Sorts the mod rows of two lists into additions, updates, unchanged rows and removals, then turns
 * that result into JSON. diff_bom_mods pairs rows by mod_identity_key and lets same_mod_file tell
 * an update from an unchanged row. Both input lists are only read.
 */
#include "core/export/bom_diff.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/export/bom_writer.hpp"
#include "core/export/mod_identity.hpp"
#include "core/text/case.hpp"

namespace dravik::core::export_ {
namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

// Only the file name, and sha1 / version where both rows know them, decide.
bool same_mod_file(const ModEntry& current, const ModEntry& incoming) {
  if (!same_ignoring_ascii_case(current.filename, incoming.filename)) return false;
  if (current.sha1 && incoming.sha1 && !same_ignoring_ascii_case(*current.sha1, *incoming.sha1)) return false;
  // Versions compare with case, unlike the two checks above, so "1.0-Beta" against "1.0-beta"
  // counts as an update.
  if (current.version && incoming.version && *current.version != *incoming.version) return false;
  return true;
}

nlohmann::json rows_to_json(const std::vector<ModEntry>& rows) {
  auto array = nlohmann::json::array();
  for (const ModEntry& row : rows) array.push_back(mod_entry_to_json(row));
  return array;
}

}  // namespace

BomDiff diff_bom_mods(std::span<const ModEntry> current, std::span<const ModEntry> incoming) {
  std::unordered_map<std::string, const ModEntry*> current_by_key;
  // The pointers refer into `current`, which is not changed while the map lives. When two rows
  // share a key, the later one is kept.
  for (const ModEntry& row : current) current_by_key.insert_or_assign(mod_identity_key(row), &row);

  BomDiff diff;
  std::unordered_set<std::string> incoming_keys;
  for (const ModEntry& row : incoming) {
    std::string key = mod_identity_key(row);
    const auto found = current_by_key.find(key);
    // The key is moved only after the lookup; `found` belongs to the other map and is not
    // affected.
    incoming_keys.insert(std::move(key));
    if (found == current_by_key.end()) {
      diff.to_add.push_back(row);
    } else if (same_mod_file(*found->second, row)) {
      // The current row is the one reported, so a new title or description in the incoming row
      // does not show here.
      diff.unchanged.push_back(*found->second);
    } else {
      diff.to_update.push_back(ModUpdate{*found->second, row});
    }
  }
  for (const ModEntry& row : current) {
    if (!incoming_keys.contains(mod_identity_key(row))) diff.to_remove.push_back(row);
  }
  return diff;
}

nlohmann::json bom_diff_to_json(const BomDiff& diff) {
  auto updates = nlohmann::json::array();
  for (const ModUpdate& update : diff.to_update) {
    updates.push_back({{"current", mod_entry_to_json(update.current)}, {"incoming", mod_entry_to_json(update.incoming)}});
  }
  // nlohmann::json keeps keys sorted, so the order of these assignments has no effect on the
  // written text.
  nlohmann::json object = nlohmann::json::object();
  object["toAdd"] = rows_to_json(diff.to_add);
  object["toUpdate"] = std::move(updates);
  object["unchanged"] = rows_to_json(diff.unchanged);
  object["toRemove"] = rows_to_json(diff.to_remove);
  return object;
}

}  // namespace dravik::core::export_
