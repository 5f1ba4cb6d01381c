#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"

namespace dravik::server::updater {

// The release of one platform.
struct PlatformArtifact {
  std::string url;       // https address of the release archive
  std::string sha256;    // hex digest of the archive, any letter case
  std::string bin_name;  // full name of the executable's entry in the archive

  friend bool operator==(const PlatformArtifact&, const PlatformArtifact&) = default;
};

// latest.json on the update host.
struct ServerUpdateManifest {
  std::string version;  // semantic version without a leading "v"
  std::string release_date;  // shown, never interpreted
  std::optional<std::string> notes;
  std::map<std::string, PlatformArtifact> platforms;  // keyed like kPlatformKey

  friend bool operator==(const ServerUpdateManifest&, const ServerUpdateManifest&) = default;
};

// The platform key of this build.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Case-sensitive keys, unknown keys skipped, repeated or missing required
// keys refused, nothing after the document.
core::json::Result<ServerUpdateManifest> read_update_manifest(std::string_view text);

// The record as the check endpoint shows it: version, releaseDate, notes
// (null when absent), platforms (each: url, sha256, binName).
nlohmann::ordered_json manifest_json(const ServerUpdateManifest& manifest);

}  // namespace dravik::server::updater
