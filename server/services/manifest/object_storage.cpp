/*
 * Decides from the environment whether object storage is configured, and strips addresses on its
 * CDN host from a manifest's mod rows. The yes-or-no query only asks whether object_storage_domain
 * gives a value, so the two can't disagree.
 */
#include "server/services/manifest/object_storage.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kHttpsScheme = "https://";

bool set_and_not_empty(const config::EnvLookup& env, std::string_view name) {
  const auto value = config::utf8_env(env, name);
  return value && !value->empty();
}

// The domain without its scheme and trailing slashes. One that is nothing
// then gives addresses no launcher can reach.
std::optional<std::string> cdn_domain(const config::EnvLookup& env) {
  const auto value = config::utf8_env(env, "R2_PUBLIC_CDN_DOMAIN");
  if (!value) return std::nullopt;
  std::string_view domain = *value;
  while (domain.starts_with(kHttpsScheme)) domain.remove_prefix(kHttpsScheme.size());
  while (domain.ends_with('/')) domain.remove_suffix(1);
  if (domain.empty()) return std::nullopt;
  return std::string(domain);
}

}  // namespace

bool is_object_storage_configured(const config::EnvLookup& env) { return object_storage_domain(env).has_value(); }

std::optional<std::string> object_storage_domain(const config::EnvLookup& env) {
  if (!set_and_not_empty(env, "R2_ACCESS_KEY_ID") || !set_and_not_empty(env, "R2_SECRET_ACCESS_KEY")) {
    return std::nullopt;
  }
  return cdn_domain(env);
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
