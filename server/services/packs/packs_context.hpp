#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/net/http_client.hpp"
#include "server/services/file_helpers/owner_hold.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

enum class PackKind { shaderpacks, resourcepacks };

// What the pack operations need: the two pack folders, the manifest store,
// the platform clients and the client that downloads files.
struct PacksContext {
  std::filesystem::path shaderpacks_dir;
  std::filesystem::path resourcepacks_dir;
  std::shared_ptr<BomStore> store;
  // As resolved at start-up; empty when none is configured.
  std::string curseforge_api_key{};
  std::shared_ptr<const core::api::modrinth::Client> modrinth{};
  std::shared_ptr<const core::api::curseforge::Client> curseforge{};  // built from that key
  std::shared_ptr<const core::net::HttpClient> downloads{};
  // Held while a file is put into a pack folder and its row recorded.
  HoldOwner hold_owner{};

  const std::filesystem::path& folder(PackKind kind) const {
    return kind == PackKind::shaderpacks ? shaderpacks_dir : resourcepacks_dir;
  }
};

// The manifest's list of that kind of pack.
inline std::vector<core::export_::PackEntry>& pack_rows(BillOfMaterials& bom, PackKind kind) {
  return kind == PackKind::shaderpacks ? bom.shaderpacks : bom.resourcepacks;
}

}  // namespace dravik::server::services
