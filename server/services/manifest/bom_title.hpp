#pragma once

#include <filesystem>
#include <string_view>

#include "server/services/manifest/bom_store.hpp"
#include "server/services/manifest/bom_store_registry.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kBomFileName = "bom.json";

// The manifest file of the instance whose folder is `instance_dir`.
std::filesystem::path instance_bom_path(const std::filesystem::path& instance_dir);

// After an instance is renamed: sets the manifest's serverTitle to `new_name`
// through the instance's store, so it is signed again and no concurrent
// change is lost. An instance without bom.json is left alone; failures are
// only logged ("Could not update BOM title for instance '{}': {}").
// `default_manifest` is handed to the store as its default when given.
void update_bom_title(BomStoreRegistry& stores, const std::filesystem::path& instance_dir, std::string_view new_name,
                      DefaultBomProvider default_manifest = {});

}  // namespace dravik::server::services
