#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/packs/pack_metadata_source.hpp"
#include "server/services/packs/packs_context.hpp"

namespace dravik::server::services {

// Deletes the pack file (plain name only) and every row of that kind whose
// filename equals the safe name. Gives true when a file or a row was removed.
// Errors: the sanitiser's (invalid), the save's or the removal's (io).
std::expected<bool, BomOperationError> delete_pack(const PacksContext& context, PackKind kind, std::string_view filename);

// Fills rows that lack a version (resource packs also a pack format) from the
// pack files' own metadata: version and pack format when read, description
// only where the row has none. Files are read before the store is locked;
// unreadable or missing packs are skipped. Gives whether anything was saved.
std::expected<bool, BomOperationError> refresh_pack_entries(const PacksContext& context, PackKind kind,
                                                            const PackMetadataSource& metadata);

// Marks exactly the named resource packs serverEnforced (the flag is removed
// from the others), moves them to the front in list order, and saves.
std::expected<void, BomOperationError> set_server_resource_packs(BomStore& store,
                                                                 const std::vector<std::string>& filenames);

}  // namespace dravik::server::services
