#pragma once

#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::mods {

// The body of the mod, modpack and pack install routes; each route uses its
// own members. Every member is an optional text: absent and null leave it
// out, an empty string is given. Unknown members are ignored; a member twice,
// or one that is neither a string nor null, refuses the whole body.
struct InstallRequest {
  std::optional<std::string> origin;
  std::optional<std::string> project_id;    // "projectId"
  std::optional<std::string> version_id;    // "versionId"
  std::optional<std::string> file_id;       // "fileId"
  std::optional<std::string> download_url;  // "downloadUrl"
  std::optional<std::string> filename;
};

core::json::Result<InstallRequest> read_install_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::mods
