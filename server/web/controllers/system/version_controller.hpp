#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/versions/version_catalog.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

// The rendered replies of GET /api/versions/minecraft for the manifest the
// catalogue holds (by its generation), so a warm request only copies text.
class RenderedVersionLists {
 public:
  std::optional<std::string> find(std::uint64_t generation, bool snapshots) const;
  void remember(std::uint64_t generation, bool snapshots, std::string body);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::array<std::optional<std::string>, 2> bodies_;
};

// GET /api/versions/minecraft[?snapshots=true|false] without waiting: the
// 400 of a bad query, or the rendered reply while the cached manifest is
// fresh; nothing when the catalogue must fetch (then list_minecraft_versions
// on a worker).
std::optional<Response> warm_minecraft_versions(core::api::versions::VersionCatalog& catalog,
                                                const RenderedVersionLists& rendered, std::string_view query,
                                                unsigned http_version = 11);

// GET /api/versions/minecraft: 200 {"versions":[{id, releaseTime, type}]};
// 400 for a bad query; 502 with the catalogue's sentence. Blocking
// (network): run it on the workers.
Response list_minecraft_versions(core::api::versions::VersionCatalog& catalog, RenderedVersionLists& rendered,
                                 std::string_view query, unsigned http_version = 11);

// GET /api/versions/loaders?loader=...&mcVersion=...: 200 {loader, mcVersion,
// recommended, versions}; 400 for a missing or repeated key; 502 with the
// catalogue's sentence (an unknown loader included). Blocking.
Response list_loader_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                              unsigned http_version = 11);

}  // namespace dravik::server::web::controllers::system
