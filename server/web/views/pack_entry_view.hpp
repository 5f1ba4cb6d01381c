#pragma once

#include <nlohmann/json.hpp>

#include "core/export/bill_of_materials.hpp"
#include "server/services/packs/packs_context.hpp"

namespace dravik::server::web::views {

// The pack entry object of a client sync manifest: empty texts for a missing
// author, description and icon; the file name for a missing title; false for
// a missing serverEnforced or sanitized; null for the other absent members.
// `projectUrl` is the entry's own (even empty), else, when the origin is
// exactly "modrinth", the Modrinth page "/shader/" or "/resourcepack/" of the
// slug (even empty) or id, else null.
nlohmann::json pack_entry_to_json(const core::export_::PackEntry& entry, services::PackKind kind);

}  // namespace dravik::server::web::views
