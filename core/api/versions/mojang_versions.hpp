#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/strict_reader.hpp"

namespace dravik::core::api::versions {

// One game version as the Mojang manifest lists it.
struct MojangVersionEntry {
  std::string id;
  std::string type;  // "release", "snapshot", "old_beta", ...
  std::string release_time;
  friend bool operator==(const MojangVersionEntry&, const MojangVersionEntry&) = default;
};

// The manifest's "versions", every entry needing id, type and releaseTime
// as strings (other members skipped).
json::Result<std::vector<MojangVersionEntry>> read_mojang_manifest(std::string_view text);

// (major, minor) of the id, trimmed and stripped of leading "v", is at
// least (1, 7).
bool is_supported_version_id(std::string_view id);

// The entries offered: supported ids, releases only unless snapshots are
// asked for (then pre-releases and candidates of supported ids too).
std::vector<MojangVersionEntry> filter_minecraft_versions(std::vector<MojangVersionEntry> entries,
                                                          bool include_snapshots);

}  // namespace dravik::core::api::versions
