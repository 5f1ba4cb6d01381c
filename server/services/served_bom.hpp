#pragma once

#include <expected>
#include <string>

#include "core/export/bill_of_materials.hpp"
#include "server/services/bom_store.hpp"

namespace dravik::server::services {

// Whether launchers get a mod row at all: server-only mods stay on the server.
bool is_served_mod(const core::export_::ModEntry& mod);

// What launchers receive of a manifest: server-only rows removed, object
// storage addresses dropped unless object storage is configured, and signed
// with `key` (keeping the given signature when signing fails). Nothing is
// saved.
BillOfMaterials prepare_served_bom(BillOfMaterials bom, const config::ServerSigningKey* key, bool object_storage);

// The served manifest of `store` as pretty JSON. Made again only when
// bom.json's identity or the object-storage setting has changed since the
// last one; otherwise the kept copy is answered. Error: the store's. Blocking.
std::expected<std::string, std::string> served_bom_json(BomStore& store);

}  // namespace dravik::server::services
