#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "server/services/bom_store.hpp"

namespace dravik::server::services {

enum class PackKind { shaderpacks, resourcepacks };

// What the pack operations need: the two pack folders and the manifest store.
struct PacksContext {
  std::filesystem::path shaderpacks_dir;
  std::filesystem::path resourcepacks_dir;
  std::shared_ptr<BomStore> store;

  const std::filesystem::path& folder(PackKind kind) const {
    return kind == PackKind::shaderpacks ? shaderpacks_dir : resourcepacks_dir;
  }
};

// The manifest's list of that kind of pack.
inline std::vector<core::export_::PackEntry>& pack_rows(BillOfMaterials& bom, PackKind kind) {
  return kind == PackKind::shaderpacks ? bom.shaderpacks : bom.resourcepacks;
}

}  // namespace dravik::server::services
