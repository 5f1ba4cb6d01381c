#pragma once

// The client sync manifest (bom.json): what the companion launcher copies to a
// player's machine. Plain values; member order is the order of every
// non-canonical written form. An empty std::optional is an absent member
// (never written, never null in memory).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/mod_loader_info.hpp"

namespace dravik::core::export_ {

using model::ModLoaderInfo;

// Which side needs a mod, in declaration order. Written "both", "client",
// "server".
enum class ModSide { both, client, server };

// "both", "client" or "server".
std::string_view mod_side_name(ModSide side);

// One mod jar of an instance. `filename` is the row's identity (compared
// without regard to ASCII case).
struct ModEntry {
  std::optional<std::string> id;
  std::optional<std::string> slug;
  std::optional<std::string> project_url;
  std::string filename;
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
  std::uint64_t murmur3 = 0;
  std::optional<std::string> origin;
  std::optional<std::string> download_url;
  std::uint64_t file_size = 0;
  ModSide side = ModSide::both;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
  std::optional<std::string> author;
  bool compatible = true;
  std::optional<std::string> warning_message;
  std::optional<std::string> version;
  bool enabled = true;

  friend bool operator==(const ModEntry&, const ModEntry&) = default;
};

// One shader pack or resource pack file.
struct PackEntry {
  std::optional<std::string> id;
  std::optional<std::string> slug;
  std::optional<std::string> project_url;
  std::string filename;
  std::optional<std::string> sha1;
  std::uint64_t murmur3 = 0;
  std::optional<std::string> origin;
  std::optional<std::string> download_url;
  std::uint64_t file_size = 0;
  std::optional<std::string> title;
  std::optional<std::string> icon_url;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<std::uint32_t> pack_format;
  std::optional<bool> server_enforced;
  std::optional<bool> sanitized;

  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

// One configuration file synchronised to clients.
struct ConfigFileEntry {
  std::string path;
  std::string sha1;
  std::uint64_t file_size = 0;
  std::optional<std::string> download_url;

  friend bool operator==(const ConfigFileEntry&, const ConfigFileEntry&) = default;
};

// The server's icon and banner as launchers show them.
struct ServerBranding {
  std::optional<std::string> icon_sha1;
  std::optional<std::string> banner_sha1;
  std::optional<std::string> icon_url;
  std::optional<std::string> banner_url;
  bool banner_is_animated = false;

  friend bool operator==(const ServerBranding&, const ServerBranding&) = default;
};

// The manifest itself. `signature` (128 lower-case hex) and
// `server_public_key` (64 lower-case hex) are set by whoever signs it.
struct BillOfMaterials {
  std::int32_t schema_version = 1;
  std::string minecraft_version;
  std::optional<ModLoaderInfo> mod_loader;
  std::vector<ModEntry> mods;
  std::vector<ConfigFileEntry> configs;
  std::vector<PackEntry> shaderpacks;
  std::vector<PackEntry> resourcepacks;
  std::optional<std::string> server_title;
  std::optional<ServerBranding> branding;
  std::optional<std::string> signature;
  std::optional<std::string> server_public_key;

  friend bool operator==(const BillOfMaterials&, const BillOfMaterials&) = default;
};

// Deep copies (records own all their text, so a copy is a plain copy; the
// names exist for callers that want the intent spelled out).
inline BillOfMaterials clone_bom(const BillOfMaterials& bom) { return bom; }
inline ModEntry clone_mod_entry(const ModEntry& entry) { return entry; }
inline PackEntry clone_pack_entry(const PackEntry& entry) { return entry; }

}  // namespace dravik::core::export_
