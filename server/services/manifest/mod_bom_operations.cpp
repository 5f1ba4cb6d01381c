/*
 * Edits a manifest's mod rows and removes the jars they describe, with the file name as the link
 * between the two. Deletions and side changes first turn the given name into its safe form and use
 * that for rows and paths alike. Row changes run in a callback given to the store's update; its
 * bool says whether there is something to save, and other results leave it through captured
 * locals. Bulk deletion saves the manifest before it touches a file.
 */
#include "server/services/manifest/mod_bom_operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/export/filenames.hpp"
#include "core/export/mod_identity.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/services/manifest/file_row_deletion.hpp"
#include "server/services/mods/mod_file_state.hpp"

namespace dravik::server::services {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;

std::expected<std::string, BomOperationError> safe_mod_name(std::string_view filename) {
  auto safe = core::export_::sanitize_mod_filename(filename);
  if (!safe) return std::unexpected(BomOperationError::invalid(std::move(safe.error())));
  return std::move(*safe);
}

// A mod's jar and its disabled copy.
std::vector<std::filesystem::path> mod_files(const ModsContext& context, const std::string& safe_name) {
  return {context.mods_dir / safe_name, context.mods_dir / (safe_name + std::string(kDisabledSuffix))};
}

// Both ids must be present: comparing the optionals directly would make two rows without an id
// equal, and upsert_mod_entries would then drop unrelated mods. The origin must agree too, so id
// "abc" from "modrinth" and "abc" from "curseforge" stay two projects.
bool same_project(const ModEntry& a, const ModEntry& b) { return a.id && b.id && *a.id == *b.id && a.origin == b.origin; }

// The row a file without one stands for: server-only, enabled as the file is.
ModEntry server_only_row(const std::string& safe_name, const ModFileState& file) {
  ModEntry row;
  row.filename = safe_name;
  row.id = std::string(kServerOnlyIdPrefix) + safe_name;
  row.origin = std::string(kServerCustomOrigin);
  row.compatible = true;
  row.enabled = file.kind == ModFileState::Kind::enabled;
  row.side = ModSide::server;
  return row;
}

}  // namespace

std::string_view mod_side_label(ModSide side) {
  switch (side) {
    case ModSide::both:
      return "Both";
    case ModSide::client:
      return "Client";
    case ModSide::server:
      return "Server";
  }
  // Reached only by a value that none of the cases names, such as one cast from an integer.
  return "Both";
}

std::expected<bool, BomOperationError> delete_mod(const ModsContext& context, std::string_view filename) {
  auto safe = safe_mod_name(filename);
  if (!safe) return std::unexpected(std::move(safe.error()));
  return delete_files_and_rows(*context.store, mod_files(context, *safe), [&](BillOfMaterials& bom) {
    return std::erase_if(bom.mods, [&](const ModEntry& row) { return row.filename == *safe; });
  });
}

std::expected<ModDeletion, BomOperationError> delete_mods(const ModsContext& context,
                                                          const std::vector<std::string>& filenames) {
  ModDeletion result;
  for (const auto& filename : filenames) {
    auto safe = safe_mod_name(filename);
    if (!safe) return std::unexpected(std::move(safe.error()));
    result.deleted.push_back(std::move(*safe));
  }
  // When no row matches, the callback gives false and there is nothing to save, but the files are
  // still removed below.
  auto saved = context.store->update([&](BillOfMaterials& bom) {
    return std::erase_if(bom.mods, [&](const ModEntry& row) {
      return std::ranges::find(result.deleted, row.filename) != result.deleted.end();
    }) > 0;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));

  std::vector<std::string> kept;
  // The rows are already gone here, so a file that can't be removed is logged and the loop goes on
  // instead of returning an error.
  for (auto& name : result.deleted) {
    bool stayed = false;
    for (const auto& file : mod_files(context, name)) {
      // Tests the expected, not the bool inside it: a file that was already absent gives false
      // without an error, so its name still counts as deleted.
      if (auto removed = remove_regular_file(file); !removed) {
        core::log::logger(kBomLogTarget)->warn("{}", removed.error().message);
        stayed = true;
      }
    }
    if (stayed) {
      // A name requested twice can fail twice but is listed here once; `deleted` keeps such
      // repeats.
      if (std::ranges::find(result.failed, name) == result.failed.end()) result.failed.push_back(name);
    } else {
      kept.push_back(std::move(name));
    }
  }
  result.deleted = std::move(kept);
  return result;
}

std::expected<ModEntry, BomOperationError> set_mod_side(const ModsContext& context, std::string_view filename,
                                                        ModSide side) {
  auto safe = safe_mod_name(filename);
  if (!safe) return std::unexpected(std::move(safe.error()));
  std::optional<ModEntry> changed;
  auto saved = context.store->update([&](BillOfMaterials& bom) {
    auto row = std::ranges::find(bom.mods, *safe, &ModEntry::filename);
    if (row == bom.mods.end()) return false;
    // A refused side leaves `changed` empty, so control goes on to the file check below as if
    // there were no row. A "server_custom" row asked for `both` thus ends as invalid when its file
    // exists and as not_found when it doesn't.
    if (row->origin == kServerCustomOrigin && side != ModSide::server) return false;
    row->side = side;
    changed = *row;
    return true;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  if (changed) {
    core::log::logger(kBomLogTarget)->info("Updated mod {} side to {}", *safe, mod_side_label(side));
    return std::move(*changed);
  }

  const auto file = resolve_mod_file(context.mods_dir, *safe);
  if (file.kind == ModFileState::Kind::not_found) {
    return std::unexpected(BomOperationError::not_found(fmt::format(fmt::runtime(kModNotFound), filename)));
  }
  if (side != ModSide::server) return std::unexpected(BomOperationError::invalid(std::string(kCustomModsStayOnServer)));
  return server_only_row(*safe, file);
}

std::expected<void, BomOperationError> upsert_mod_entries(BomStore& store, const ModEntry& entry) {
  auto saved = store.update([&](BillOfMaterials& bom) {
    // Matching the project as well as the name lets an update replace its predecessor: an entry
    // for "a-2.jar" removes the row "a-1.jar" when id and origin agree. Erasing comes before the
    // push, or the new entry would match itself and go too.
    std::erase_if(bom.mods,
                  [&](const ModEntry& row) { return row.filename == entry.filename || same_project(row, entry); });
    bom.mods.push_back(entry);
    core::export_::dedupe_bom_mods(bom);
    return true;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return {};
}

std::expected<bool, BomOperationError> remove_mod_entry(BomStore& store, std::string_view filename) {
  bool removed = false;
  auto saved = store.update([&](BillOfMaterials& bom) {
    // The name is compared as given, without the sanitiser, so the caller must pass it exactly as
    // the row holds it.
    removed = std::erase_if(bom.mods, [&](const ModEntry& row) { return row.filename == filename; }) > 0;
    return removed;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return removed;
}

std::string normalize_mod_origin(std::optional<std::string_view> origin) {
  if (!origin) return std::string(kOriginDirect);
  const std::string lowered = core::text::to_lower(*origin);
  // The whole text must match after lower-casing: "Modrinth" gives "modrinth", while " modrinth"
  // with a leading space gives "direct".
  if (lowered == kOriginModrinth || lowered == kOriginCurseforge) return lowered;
  return std::string(kOriginDirect);
}

}  // namespace dravik::server::services
