/*
 * Turns a stored manifest into the JSON handed to launchers and keeps the result in the store for
 * reuse. served_bom_json compares the file's identity and the object-storage setting with those of
 * the kept copy, and on a mismatch reads, filters, signs and writes the manifest again.
 */
#include "server/services/served_bom.hpp"

#include <algorithm>

#include "core/export/bom_signature.hpp"
#include "core/export/bom_writer.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/services/object_storage.hpp"

namespace dravik::server::services {

bool is_served_mod(const core::export_::ModEntry& mod) { return mod.side != core::export_::ModSide::server; }

BillOfMaterials prepare_served_bom(BillOfMaterials bom, const config::ServerSigningKey* key, bool object_storage) {
  std::erase_if(bom.mods, [](const core::export_::ModEntry& mod) { return !is_served_mod(mod); });
  if (!object_storage) drop_object_storage_urls(bom);
  // Signing comes after the filtering and after the public key is set, so the signature is made
  // over the manifest as it is served. A null key leaves both fields as they came.
  if (key != nullptr) {
    bom.server_public_key = key->public_key_hex();
    if (auto signature = core::export_::sign_bom(bom, *key)) bom.signature = std::move(*signature);
  }
  return bom;
}

std::expected<std::string, std::string> served_bom_json(BomStore& store) {
  const bool object_storage = is_object_storage_configured(store.env());
  // Taken before the read, so that a change during it shows as a difference from the identity
  // taken afterwards. Without an identity here, the kept copy is neither used nor replaced.
  const auto before = file_identity(store.path());
  if (before) {
    const auto kept = store.served_copy();
    if (kept && kept->identity == *before && kept->object_storage == object_storage) return kept->body;
  }
  auto current = store.current();
  if (!current) return std::unexpected(std::move(current.error()));
  std::string body = core::export_::write_bom_pretty(
      prepare_served_bom(std::move(*current), store.signing_key().get(), object_storage));
  // Kept only when the file did not change while it was read (a load-time
  // repair rewrites it): the copy must belong to the identity it is kept under.
  const auto after = file_identity(store.path());
  if (before && after && *before == *after) {
    store.keep_served_copy(std::make_shared<const BomStore::ServedCopy>(BomStore::ServedCopy{*after, object_storage, body}));
  }
  return body;
}

}  // namespace dravik::server::services
