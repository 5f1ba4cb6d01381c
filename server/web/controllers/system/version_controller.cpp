/*
 * Answers the version list requests from the catalogue and keeps the rendered Minecraft lists for
 * reuse. The warm path asks the catalogue for its fresh generation and looks that number up in the
 * cache, giving up with an empty result when either is missing. The slow path gets the entries,
 * renders them and stores the text under the generation the catalogue reported. Loader lists are
 * rendered anew for each request.
 */
#include "server/web/controllers/system/version_controller.hpp"

#include "core/json/writer.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

// The query's snapshots flag, or the 400 reply.
std::expected<bool, Response> read_snapshots(std::string_view query, unsigned http_version) {
  std::optional<bool> snapshots;
  QueryReader reader{query};
  reader.optional("snapshots", snapshots);
  if (auto read = read_query(reader, http_version); !read) return std::unexpected(std::move(read.error()));
  // A request without the flag gets the same list, and the same cache slot, as snapshots=false.
  return snapshots.value_or(false);
}

}  // namespace

// Returns a copy made under the lock, so the caller may move from it while another thread replaces
// the stored text. Before the first remember both slots are empty, so even generation 0 finds
// nothing.
std::optional<std::string> RenderedVersionLists::find(std::uint64_t generation, bool snapshots) const {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  return bodies_[snapshots ? 1 : 0];
}

// Keeps bodies of one generation only. With 5 held, remember(6, true, ...) empties both slots and
// fills slot 1, so find(6, false) misses until that list is rendered too; a slow worker that then
// arrives with 5 is ignored.
void RenderedVersionLists::remember(std::uint64_t generation, bool snapshots, std::string body) {
  std::lock_guard lock(mutex_);
  if (generation < generation_) return;
  if (generation > generation_) bodies_ = {};
  generation_ = generation;
  bodies_[snapshots ? 1 : 0] = std::move(body);
}

std::optional<Response> warm_minecraft_versions(core::api::versions::VersionCatalog& catalog,
                                                const RenderedVersionLists& rendered, std::string_view query,
                                                unsigned http_version) {
  auto snapshots = read_snapshots(query, http_version);
  if (!snapshots) return std::move(snapshots.error());
  const auto generation = catalog.fresh_minecraft_generation();
  if (!generation) return std::nullopt;
  // If a newer generation was stored since the number was read, this misses and the request takes
  // the slow path; it cannot return text of another generation.
  auto body = rendered.find(*generation, *snapshots);
  if (!body) return std::nullopt;
  return json_text_response(std::move(*body), 200, http_version);
}

Response list_minecraft_versions(core::api::versions::VersionCatalog& catalog, RenderedVersionLists& rendered,
                                 std::string_view query, unsigned http_version) {
  auto snapshots = read_snapshots(query, http_version);
  if (!snapshots) return std::move(snapshots.error());
  // Filled by the same call that yields the entries; asking for the generation separately could
  // pair this text with a later manifest.
  std::uint64_t generation = 0;
  auto entries = catalog.minecraft_versions(*snapshots, &generation);
  if (!entries) return to_response(ApiError::bad_gateway(std::move(entries.error())), http_version);
  // Starts as an array so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) {
    versions.push_back({{"id", entry.id}, {"releaseTime", entry.release_time}, {"type", entry.type}});
  }
  auto body = core::json::to_compact(nlohmann::ordered_json{{"versions", std::move(versions)}});
  // Stores a copy, as body is moved into the reply next. Errors have returned earlier and are not
  // cached.
  rendered.remember(generation, *snapshots, body);
  return json_text_response(std::move(body), 200, http_version);
}

Response list_loader_versions(core::api::versions::VersionCatalog& catalog, std::string_view query,
                              unsigned http_version) {
  std::string loader;
  std::string mc_version;
  QueryReader reader{query};
  reader.required("loader", loader);
  reader.required("mcVersion", mc_version);
  // Both keys are declared before this check, and the catalogue is asked only when it passes.
  if (auto read = read_query(reader, http_version); !read) return std::move(read.error());
  auto list = catalog.loader_versions(loader, mc_version);
  if (!list) return to_response(ApiError::bad_gateway(std::move(list.error())), http_version);
  return json_response(
      nlohmann::ordered_json{
          {"loader", list->loader},
          {"mcVersion", list->mc_version},
          {"recommended", list->recommended ? nlohmann::ordered_json(*list->recommended) : nlohmann::ordered_json()},
          {"versions", list->versions},
      },
      200, http_version);
}

}  // namespace dravik::server::web::controllers::system
