#pragma once

#include <expected>

#include "core/export/bill_of_materials.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/packs/pack_import.hpp"
#include "server/services/packs/packs_context.hpp"

namespace dravik::server::services {

// True when the context's key, trimmed, is not empty and a client was built
// with it: only then is a pack claimed from CurseForge checked there.
bool can_verify_curseforge_packs(const PacksContext& packs);

// The strict check of a pack claimed as a CurseForge file: by the expected
// project and file ids when both are given and that file is this pack (same
// fingerprint or SHA-1), else by a fingerprint search. A SHA-1 other than
// CurseForge's refuses, whatever matched. On success the row carries
// CurseForge's SHA-1 and, when the project is known, its id, title,
// description, icon, authors and page. Blocks on up to three requests.
std::expected<void, ModServiceError> verify_curseforge_pack(const PacksContext& packs, core::export_::PackEntry& row,
                                                            const PackImportMeta& meta);

}  // namespace dravik::server::services
