#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "server/config/environment.hpp"

namespace dravik::server::services {

// The CDN host that object-storage download addresses point at. Manifests made
// on a system with object storage (imported ones, for example) carry such
// addresses; elsewhere launchers could not download them.
inline constexpr std::string_view kObjectStorageCdnHost = "cdn.dravik.invalid";

// Object storage counts as configured when R2_PUBLIC_CDN_DOMAIN names a
// domain (not empty once "https://" and trailing "/" are removed) and
// R2_ACCESS_KEY_ID and R2_SECRET_ACCESS_KEY are set and not empty, all three
// valid UTF-8. Read anew at every call.
bool is_object_storage_configured(const config::EnvLookup& env);

// The CDN domain (bare: no "https://", no trailing "/") when object storage
// is configured; objects are then served at "https://<domain>/objects/...".
std::optional<std::string> object_storage_domain(const config::EnvLookup& env);

// Drops every mod row's downloadUrl that contains the CDN host (plain,
// case-sensitive substring); other rows and lists are left alone. Gives how
// many addresses were dropped.
std::size_t drop_object_storage_urls(core::export_::BillOfMaterials& bom);

}  // namespace dravik::server::services
