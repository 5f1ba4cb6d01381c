/*
 * Decides from environment variables whether object storage can be offered, and strips stored
 * download addresses that point at its CDN host. The setup counts as configured when a public
 * domain remains after trimming and both access key values are set and non-empty.
 */
#include "server/services/object_storage.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kHttpsScheme = "https://";

bool set_and_not_empty(const config::EnvLookup& env, std::string_view name) {
  const auto value = config::utf8_env(env, name);
  return value && !value->empty();
}

// A domain that is nothing once its scheme and trailing slashes are gone
// gives addresses no launcher can reach.
bool has_cdn_domain(const config::EnvLookup& env) {
  const auto value = config::utf8_env(env, "R2_PUBLIC_CDN_DOMAIN");
  if (!value) return false;
  std::string_view domain = *value;
  // One scheme goes first, then trailing slashes: a value of the scheme plus one slash shrinks to
  // nothing, so it counts as no domain.
  if (domain.starts_with(kHttpsScheme)) domain.remove_prefix(kHttpsScheme.size());
  while (domain.ends_with('/')) domain.remove_suffix(1);
  return !domain.empty();
}

}  // namespace

bool is_object_storage_configured(const config::EnvLookup& env) {
  return has_cdn_domain(env) && set_and_not_empty(env, "R2_ACCESS_KEY_ID") &&
         set_and_not_empty(env, "R2_SECRET_ACCESS_KEY");
}

std::size_t drop_object_storage_urls(core::export_::BillOfMaterials& bom) {
  std::size_t dropped = 0;
  for (auto& mod : bom.mods) {
    if (mod.download_url && mod.download_url->find(kObjectStorageCdnHost) != std::string::npos) {
      mod.download_url.reset();
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace dravik::server::services
