#pragma once

#include <filesystem>
#include <memory>

#include "server/services/bom_store.hpp"

namespace dravik::server::services {

// What the mod operations need of an instance (or of the legacy server): its
// mods folder and the store of its manifest.
struct ModsContext {
  std::filesystem::path mods_dir;
  std::shared_ptr<BomStore> store;
};

}  // namespace dravik::server::services
