#pragma once

#include <expected>
#include <string_view>

#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// Record an uploaded icon or banner in the manifest's branding and save. The
// other image's members stay; without branding yet, a record holding only the
// given members is made (bannerIsAnimated false for an icon).
std::expected<void, BomOperationError> set_branding_icon(BomStore& store, std::string_view icon_sha1,
                                                         std::string_view icon_url);
std::expected<void, BomOperationError> set_branding_banner(BomStore& store, std::string_view banner_sha1,
                                                           std::string_view banner_url, bool animated);

// Changes for BomStore::update that forget an image: its SHA-1 and address go
// (a banner's animated flag turns false), and the branding record stays only
// while the other image's SHA-1 is in it. A manifest without branding is left
// alone; the result says whether anything changed.
bool clear_branding_icon(BillOfMaterials& bom);
bool clear_branding_banner(BillOfMaterials& bom);

}  // namespace dravik::server::services
