#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/world/world_analysis.hpp"

namespace dravik::server::services {

// One mod jar of an uploaded server.
struct ImportedMod {
  std::string id;
  std::string name;
  std::string version;
  std::string loader;  // "forge", "neoforge", "fabric", "quilt" or "vanilla"
  std::string side;    // "server", "client" or "both"
  std::string filename;
  std::string sha1;          // empty when the jar could not be read
  std::uint32_t murmur3 = 0;  // 0 when the jar could not be read
  bool verified = false;      // the jar carried loader metadata

  friend bool operator==(const ImportedMod&, const ImportedMod&) = default;
};

// What an uploaded server would bring into a new instance.
struct ImportAnalysis {
  std::string import_id;
  std::string suggested_name;
  std::optional<std::string> minecraft_version;
  std::optional<std::uint32_t> data_version;
  std::string detected_loader;
  std::optional<std::string> detected_loader_version;
  std::optional<core::world::WorldFolderAnalysis> world;
  std::vector<ImportedMod> mods;
  std::vector<std::string> configs_found;
  std::vector<std::string> permissions_found;
  bool server_properties_found = false;
  bool server_jar_found = false;  // a jar directly in the archive's top folder
  bool bukkit_dimensions_detected = false;
  std::optional<std::string> downgrade_warning;
  std::optional<std::string> migration_notice;
  std::vector<std::string> warnings;

  friend bool operator==(const ImportAnalysis&, const ImportAnalysis&) = default;
};

}  // namespace dravik::server::services
