/*
 * Edits the branding record inside a manifest. The setters go through change_branding, which runs
 * the edit within BomStore::update, so locking, signing and saving happen there. The clearing
 * functions only alter the manifest they are given and leave saving to the caller.
 */
#include "server/services/manifest/branding_bom_operations.hpp"

#include <string>

namespace dravik::server::services {
namespace {

using core::export_::ServerBranding;

std::expected<void, BomOperationError> change_branding(BomStore& store, const std::function<void(ServerBranding&)>& change) {
  auto saved = store.update([&](BillOfMaterials& bom) {
    // emplace makes an empty record and returns a reference to it, so `change` gets a live record
    // either way.
    change(bom.branding.has_value() ? *bom.branding : bom.branding.emplace());
    return true;
  });
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return {};
}

}  // namespace

std::expected<void, BomOperationError> set_branding_icon(BomStore& store, std::string_view icon_sha1,
                                                         std::string_view icon_url) {
  return change_branding(store, [&](ServerBranding& branding) {
    branding.icon_sha1 = std::string(icon_sha1);
    branding.icon_url = std::string(icon_url);
  });
}

std::expected<void, BomOperationError> set_branding_banner(BomStore& store, std::string_view banner_sha1,
                                                           std::string_view banner_url, bool animated) {
  return change_branding(store, [&](ServerBranding& branding) {
    branding.banner_sha1 = std::string(banner_sha1);
    branding.banner_url = std::string(banner_url);
    branding.banner_is_animated = animated;
  });
}

bool clear_branding_icon(BillOfMaterials& bom) {
  if (!bom.branding) return false;
  bom.branding->icon_sha1.reset();
  bom.branding->icon_url.reset();
  // Only the banner's SHA-1 is tested, so a record left with just a banner address is dropped as
  // well.
  if (!bom.branding->banner_sha1) bom.branding.reset();
  return true;
}

bool clear_branding_banner(BillOfMaterials& bom) {
  if (!bom.branding) return false;
  bom.branding->banner_sha1.reset();
  bom.branding->banner_url.reset();
  // Matters when an icon keeps the record alive: the flag would otherwise outlast its banner.
  bom.branding->banner_is_animated = false;
  if (!bom.branding->icon_sha1) bom.branding.reset();
  return true;
}

}  // namespace dravik::server::services
