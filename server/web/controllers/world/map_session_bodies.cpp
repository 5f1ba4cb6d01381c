/*
 * Reads the JSON bodies of the live map endpoints into request structs and checks seeds meant for
 * server.properties. Each reader fills a default-constructed struct through an ObjectReader, so a
 * key that may be absent keeps the member's initial value, and finish gives either the struct or
 * the error.
 */
#include "server/web/controllers/world/map_session_bodies.hpp"

#include "core/json/object_reader.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "server/web/controllers/world/tile_query.hpp"

namespace dravik::server::web::controllers::world {

namespace {
namespace json = core::json;
}  // namespace

// Also serves as the element reader for the `chunks` list below.
json::Result<ChunkCoord> read_chunk_coord(const json::Node& node) {
  ChunkCoord chunk;
  json::ObjectReader reader{"ChunkCoord", node};
  reader.required("cx", chunk.cx);
  reader.required("cz", chunk.cz);
  return reader.finish(chunk);
}

json::Result<GenerateAreaRequest> read_generate_area_request(const json::Node& node) {
  GenerateAreaRequest request;
  json::ObjectReader reader{"GenerateAreaRequest", node};
  reader.aliased({"minX", "min_x"}, request.min_x);
  reader.aliased({"minZ", "min_z"}, request.min_z);
  reader.aliased({"maxX", "max_x"}, request.max_x);
  reader.aliased({"maxZ", "max_z"}, request.max_z);
  // Absent or null leaves the optional empty, which is what selects the rectangle mode.
  reader.optional("chunks", request.chunks, read_chunk_coord);
  return reader.finish(request);
}

json::Result<BootAndExploreRequest> read_boot_and_explore_request(const json::Node& node) {
  BootAndExploreRequest request;
  json::ObjectReader reader{"BootAndExploreRequest", node};
  reader.optional("seed", request.seed);
  reader.optional("selectedMods", request.selected_mods);
  return reader.finish(request);
}

json::Result<ResetWorldSeedRequest> read_reset_world_seed_request(const json::Node& node) {
  ResetWorldSeedRequest request;
  json::ObjectReader reader{"ResetWorldSeedRequest", node};
  reader.required("seed", request.seed);
  reader.defaulted("reboot", request.reboot);
  return reader.finish(request);
}

// The line-break check sees the text as sent, so "42\n" is refused although trimming would have
// removed the break. The property check sees the trimmed text, since that is what gets written: "
// 42 " passes and returns "42".
std::expected<std::string, std::string> checked_level_seed(std::string_view seed) {
  if (auto valid = validate_seed(seed); !valid) return std::unexpected(std::move(valid.error()));
  std::string trimmed = core::text::trim(seed);
  if (auto entry = core::model::validate_property_entry("level-seed", trimmed); !entry) {
    return std::unexpected(std::move(entry.error()));
  }
  return trimmed;
}

}  // namespace dravik::server::web::controllers::world
