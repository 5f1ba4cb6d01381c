/*
 * Turns a version query into a catalogue call and the result into a JSON reply, without keeping
 * anything between requests. Both handlers go through the same stages: read the query, ask the
 * catalogue, then map the outcome. A query error returns before the catalogue is touched, and a
 * catalogue error becomes a 502.
 */
#include "server/web/controllers/version_controller.hpp"

#include "server/web/api_error.hpp"
#include "server/web/route_extractors.hpp"

namespace dravik::server::web::controllers {

Response list_minecraft_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                                 unsigned http_version) {
  // Left empty when the key is absent, which value_or below turns into false.
  std::optional<bool> snapshots;
  QueryReader reader{query};
  reader.optional("snapshots", snapshots);
  if (auto read = read_query(reader, http_version); !read) return std::move(read.error());
  auto entries = catalog.minecraft_versions(snapshots.value_or(false));
  if (!entries) return to_response(ApiError::bad_gateway(std::move(entries.error())), http_version);
  // An explicit array, so that no entries gives {"versions":[]} instead of null.
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) {
    versions.push_back({{"id", entry.id}, {"releaseTime", entry.release_time}, {"type", entry.type}});
  }
  return json_response(nlohmann::ordered_json{{"versions", std::move(versions)}}, 200, http_version);
}

Response list_loader_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                              unsigned http_version) {
  std::string loader;
  std::string mc_version;
  QueryReader reader{query};
  reader.required("loader", loader);
  reader.required("mcVersion", mc_version);
  if (auto read = read_query(reader, http_version); !read) return std::move(read.error());
  auto list = catalog.loader_versions(loader, mc_version);
  if (!list) return to_response(ApiError::bad_gateway(std::move(list.error())), http_version);
  // The ordered type sends the keys in the order written here; without a recommended version that
  // key is still present, as null.
  return json_response(
      nlohmann::ordered_json{
          {"loader", list->loader},
          {"mcVersion", list->mc_version},
          {"recommended", list->recommended ? nlohmann::ordered_json(*list->recommended) : nlohmann::ordered_json()},
          {"versions", list->versions},
      },
      200, http_version);
}

}  // namespace dravik::server::web::controllers
