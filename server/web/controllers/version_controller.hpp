#pragma once

#include <memory>
#include <string_view>

#include "core/api/versions/version_catalog.hpp"
#include "server/web/http_message.hpp"

namespace dravik::server::web::controllers {

// GET /api/versions/minecraft[?snapshots=true|false]: 200 {"versions":[{id,
// releaseTime, type}]}; 400 for a bad query; 502 with the catalogue's
// sentence. Blocking (network): run it on the workers.
Response list_minecraft_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                                 unsigned http_version = 11);

// GET /api/versions/loaders?loader=...&mcVersion=...: 200 {loader, mcVersion,
// recommended, versions}; 400 for a missing or repeated key; 502 with the
// catalogue's sentence (an unknown loader included). Blocking.
Response list_loader_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                              unsigned http_version = 11);

}  // namespace dravik::server::web::controllers
