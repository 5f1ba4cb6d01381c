#include "server/services/object_storage.hpp"

namespace dravik::server::services {
namespace {

bool set_and_not_empty(const config::EnvLookup& env, std::string_view name) {
  const auto value = config::utf8_env(env, name);
  return value && !value->empty();
}

}  // namespace

bool is_object_storage_configured(const config::EnvLookup& env) {
  return config::utf8_env(env, "R2_PUBLIC_CDN_DOMAIN").has_value() && set_and_not_empty(env, "R2_ACCESS_KEY_ID") &&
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
