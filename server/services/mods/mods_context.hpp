#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/net/http_client.hpp"
#include "server/services/file_helpers/owner_hold.hpp"
#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// What the mod operations need of an instance (or of the legacy server): its
// mods folder, the store of its manifest, the platform clients and the client
// that downloads files (from trusted hosts only).
struct ModsContext {
  std::filesystem::path mods_dir;
  std::shared_ptr<BomStore> store;
  // As resolved at start-up; empty when none is configured. CurseForge checks
  // run only when it is not blank.
  std::string curseforge_api_key{};
  std::shared_ptr<const core::api::modrinth::Client> modrinth{};
  std::shared_ptr<const core::api::curseforge::Client> curseforge{};  // built from that key
  std::shared_ptr<const core::net::HttpClient> downloads{};
  // Held while a file is put into the mods folder and its row recorded.
  HoldOwner hold_owner{};
};

}  // namespace dravik::server::services
