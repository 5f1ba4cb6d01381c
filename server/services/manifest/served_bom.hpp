#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// Whether launchers get a mod row at all: server-only mods stay on the server.
bool is_served_mod(const core::export_::ModEntry& mod);

// What launchers receive of a manifest: server-only rows removed, object
// storage addresses dropped unless object storage is configured, and signed
// with `key` (keeping the given signature when signing fails). Nothing is
// saved.
BillOfMaterials prepare_served_bom(BillOfMaterials bom, const config::ServerSigningKey* key, bool object_storage);

// The served manifest of `store` as pretty JSON, shared and never changed:
// the kept copy while it is still what would be served: the store has not
// saved since it was made, bom.json has the same identity and the
// object-storage setting is the same. Otherwise none. Costs one stat and no
// lock of the store, so the event loop may ask.
std::shared_ptr<const std::string> kept_served_bom(const BomStore& store);

// The kept copy when still valid, else the manifest made again (and kept).
// Error: the store's. Blocking.
std::expected<std::shared_ptr<const std::string>, std::string> served_bom_json(BomStore& store);

}  // namespace dravik::server::services
