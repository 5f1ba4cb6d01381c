/*
 * Turns a stored manifest into the JSON launchers receive and reuses that text while it still
 * holds. A request tries the kept copy first; if the save count, the object-storage setting or the
 * file's identity differs, the manifest is filtered, signed and written again.
 */
#include "server/services/manifest/served_bom.hpp"

#include <algorithm>

#include "core/export/bom_signature.hpp"
#include "core/export/bom_writer.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/services/manifest/object_storage.hpp"

namespace dravik::server::services {

bool is_served_mod(const core::export_::ModEntry& mod) { return mod.side != core::export_::ModSide::server; }

BillOfMaterials prepare_served_bom(BillOfMaterials bom, const config::ServerSigningKey* key, bool object_storage) {
  std::erase_if(bom.mods, [](const core::export_::ModEntry& mod) { return !is_served_mod(mod); });
  if (!object_storage) drop_object_storage_urls(bom);
  if (key != nullptr) {
    bom.server_public_key = key->public_key_hex();
    // Signing follows the filtering and the setting of the public key, since a signature made
    // earlier would be for a manifest other than the one sent.
    if (auto signature = core::export_::sign_bom(bom, *key)) bom.signature = std::move(*signature);
  }
  return bom;
}

namespace {

std::shared_ptr<const std::string> body_of(std::shared_ptr<const BomStore::ServedCopy> copy) {
  const std::string* body = &copy->body;
  // The aliasing constructor points at the body but shares ownership of the whole copy, so the
  // text stays alive without being duplicated, even after the store keeps a newer one.
  return std::shared_ptr<const std::string>(std::move(copy), body);
}

}  // namespace

std::shared_ptr<const std::string> kept_served_bom(const BomStore& store) {
  auto kept = store.served_copy();
  if (!kept || kept->save_count != store.save_count()) return nullptr;
  if (kept->object_storage != is_object_storage_configured(store.env())) return nullptr;
  const auto identity = core::fs::file_identity(store.path());
  if (!identity || *identity != kept->identity) return nullptr;
  return body_of(std::move(kept));
}

std::expected<std::shared_ptr<const std::string>, std::string> served_bom_json(BomStore& store) {
  if (auto kept = kept_served_bom(store)) return kept;
  const bool object_storage = is_object_storage_configured(store.env());
  // Read before the manifest: a save after this point leaves the copy unkept.
  const std::uint64_t saves = store.save_count();
  const auto before = core::fs::file_identity(store.path());
  auto current = store.current();
  if (!current) return std::unexpected(std::move(current.error()));
  auto copy = std::make_shared<BomStore::ServedCopy>();
  copy->object_storage = object_storage;
  copy->save_count = saves;
  copy->body = core::export_::write_bom_pretty(
      prepare_served_bom(std::move(*current), store.signing_key().get(), object_storage));
  // Kept only when neither the file nor the store changed while it was made
  // (a load-time repair rewrites it): the copy must belong to what it is kept under.
  const auto after = core::fs::file_identity(store.path());
  // Without an identity from before, as when bom.json did not exist yet, the result is still
  // returned but not kept, and a later call makes it again.
  if (before && after && *before == *after && saves == store.save_count()) {
    copy->identity = *after;
    store.keep_served_copy(copy);
  }
  return body_of(std::move(copy));
}

}  // namespace dravik::server::services
