/*
 * Deletes packs together with their rows, fills gaps in rows from the pack files, and puts
 * server-enforced resource packs first. Deletion and refresh serve both pack kinds by letting the
 * kind choose the row list and the folder. A refresh has two passes joined by a map keyed by file
 * name: the first reads the files, the second applies the results inside a store update and checks
 * each row again, because the manifest may have changed in between.
 */
#include "server/services/manifest/pack_bom_operations.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "core/export/filenames.hpp"
#include "server/services/manifest/file_row_deletion.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::PackEntry;

// A missing description alone does not count, so such a row never causes its file to be read. A
// shader pack row is complete with just a version.
bool needs_metadata(const PackEntry& row, PackKind kind) {
  return !row.version || (kind == PackKind::resourcepacks && !row.pack_format);
}

// Manifests come from outside too (imports), so only a plain file name is
// looked up in the folder.
bool is_plain_name(const std::string& name) {
  // A slash would let a name such as "../x.zip" leave the folder, and a NUL would cut the path
  // short when it reaches the system.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Shader packs carry no pack format; both kinds are kept in one record.
std::optional<ResourcePackMetadata> read_metadata(const PackMetadataSource& source, const fs::path& pack,
                                                  PackKind kind) {
  if (kind == PackKind::resourcepacks) {
    auto read = source.read_resource_pack(pack);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  auto read = source.read_shader_pack(pack);
  if (!read) return std::nullopt;
  return ResourcePackMetadata{.version = std::move(read->version), .pack_format = {},
                              .description = std::move(read->description)};
}

// The metadata of every pack file whose row lacks some, by file name.
std::expected<std::map<std::string, ResourcePackMetadata>, BomOperationError> read_missing_metadata(
    const PacksContext& context, PackKind kind, const PackMetadataSource& source) {
  auto bom = context.store->current();
  if (!bom) return std::unexpected(BomOperationError::io(std::move(bom.error())));
  std::map<std::string, ResourcePackMetadata> found;
  for (const auto& row : pack_rows(*bom, kind)) {
    // Rows that share a name share one map entry, so a pack already read is not read again.
    if (!needs_metadata(row, kind) || !is_plain_name(row.filename) || found.contains(row.filename)) continue;
    const auto pack = context.folder(kind) / row.filename;
    std::error_code error;
    // With the error_code overload a failed lookup gives false instead of throwing, so one bad
    // path skips that pack and not the whole refresh.
    if (!fs::is_regular_file(pack, error)) continue;
    if (auto metadata = read_metadata(source, pack, kind)) found.emplace(row.filename, std::move(*metadata));
  }
  return found;
}

bool apply_metadata(PackEntry& row, const ResourcePackMetadata& metadata, PackKind kind) {
  bool changed = false;
  if (metadata.version) {
    // Compared before the assignment, which would hide the difference. A version read from the
    // file replaces the row's own, even when only the pack format was missing.
    changed = changed || row.version != metadata.version;
    row.version = metadata.version;
  }
  if (kind == PackKind::resourcepacks && metadata.pack_format) {
    changed = changed || row.pack_format != metadata.pack_format;
    row.pack_format = metadata.pack_format;
  }
  if (metadata.description && !row.description) {
    row.description = metadata.description;
    changed = true;
  }
  return changed;
}

// For each name in order the first row of that name, then every other row as it was.
std::vector<PackEntry> enforced_first(std::vector<PackEntry> rows, const std::vector<std::string>& filenames) {
  // With rows A, B, C and names C, X, A, C, the order becomes 2, 0 and then 1, giving C, A, B: the
  // unknown X and the repeated C are passed over. `taken` puts each index into `order` exactly
  // once, so no row is moved from twice below.
  std::vector<bool> taken(rows.size(), false);
  std::vector<std::size_t> order;
  for (const auto& name : filenames) {
    const auto row = std::ranges::find(rows, name, &PackEntry::filename);
    if (row == rows.end()) continue;
    const auto index = static_cast<std::size_t>(row - rows.begin());
    if (taken[index]) continue;
    taken[index] = true;
    order.push_back(index);
  }
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (!taken[index]) order.push_back(index);
  }
  std::vector<PackEntry> ordered;
  ordered.reserve(rows.size());
  for (const auto index : order) ordered.push_back(std::move(rows[index]));
  return ordered;
}

}  // namespace

std::expected<bool, BomOperationError> delete_pack(const PacksContext& context, PackKind kind,
                                                   std::string_view filename) {
  auto safe = core::export_::sanitize_pack_filename(filename);
  if (!safe) return std::unexpected(BomOperationError::invalid(std::move(safe.error())));
  return delete_file_and_rows(*context.store, context.folder(kind) / *safe, [&](BillOfMaterials& bom) {
    return std::erase_if(pack_rows(bom, kind), [&](const PackEntry& row) { return row.filename == *safe; });
  });
}

std::expected<bool, BomOperationError> refresh_pack_entries(const PacksContext& context, PackKind kind,
                                                            const PackMetadataSource& metadata) {
  const auto found = read_missing_metadata(context, kind, metadata);
  if (!found) return std::unexpected(found.error());
  // Leaves before the update when no file gave metadata, so the store isn't locked for nothing.
  if (found->empty()) return false;
  auto saved = context.store->update([&](BillOfMaterials& bom) {
    bool changed = false;
    for (auto& row : pack_rows(bom, kind)) {
      const auto read = found->find(row.filename);
      if (read == found->end() || !needs_metadata(row, kind)) continue;
      // apply_metadata must stay on the left of the `||`: the other way round, the first changed
      // row would short-circuit the call for the rest.
      changed = apply_metadata(row, read->second, kind) || changed;
    }
    return changed;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return *saved;
}

std::expected<void, BomOperationError> set_server_resource_packs(BomStore& store,
                                                                 const std::vector<std::string>& filenames) {
  auto saved = store.update([&](BillOfMaterials& bom) {
    const std::set<std::string_view> enforced(filenames.begin(), filenames.end());
    for (auto& row : bom.resourcepacks) {
      // Each row with an enforced name gets the flag, while only the first of that name moves to
      // the front. An empty list clears every flag and keeps the order.
      row.server_enforced = enforced.contains(row.filename) ? std::optional<bool>(true) : std::nullopt;
    }
    bom.resourcepacks = enforced_first(std::move(bom.resourcepacks), filenames);
    return true;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return {};
}

}  // namespace dravik::server::services
