#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/strict_reader.hpp"

namespace dravik::server::installer {

// The installer's view of the Mojang version manifest: each version's id
// and the address of its own document.
struct VersionEntry {
  std::string id;
  std::string url;
};
struct VersionManifest {
  std::vector<VersionEntry> versions;
};

// Other members are skipped; a missing or repeated key, or a value of the
// wrong type, anywhere in the list refuses the whole manifest.
core::json::Result<VersionManifest> read_version_manifest(std::string_view text);

// The server jar a version document offers.
struct ServerDownload {
  std::string url;
  std::string sha1;  // lower-case hex, 40 characters
};

// downloads.server.url and .sha1 of a version document; nothing when either
// is missing or not a string, or the digest is not 40 hex characters (the
// jar is then never fetched, as it could not be checked).
std::optional<ServerDownload> find_server_download(const nlohmann::json& document);

// The first 40 characters of a published ".sha1" file, lower-cased, when
// they are hex and followed by nothing or white space (some repositories add
// the file name).
std::optional<std::string> read_published_sha1(std::string_view text);

}  // namespace dravik::server::installer
