/*
 * Locates an instance's manifest and puts a new title into it through the registry's store.
 */
#include "server/services/manifest/bom_title.hpp"

#include <string>
#include <system_error>

#include "core/log/logging.hpp"

namespace dravik::server::services {

std::filesystem::path instance_bom_path(const std::filesystem::path& instance_dir) {
  return instance_dir / kBomFileName;
}

void update_bom_title(BomStoreRegistry& stores, const std::filesystem::path& instance_dir, std::string_view new_name,
                      DefaultBomProvider default_manifest) {
  const auto path = instance_bom_path(instance_dir);
  std::error_code error;
  // Checked before the store is asked, because a store that finds no file writes its default
  // manifest, and a rename would then create a bom.json.
  if (!std::filesystem::is_regular_file(path, error)) return;
  auto store = stores.store_for(path, std::move(default_manifest));
  auto saved = store->update([&](BillOfMaterials& bom) {
    bom.server_title = std::string(new_name);
    return true;
  });
  if (!saved) {
    core::log::logger(kBomLogTarget)
        ->warn("Could not update BOM title for instance '{}': {}", new_name, saved.error());
  }
}

}  // namespace dravik::server::services
