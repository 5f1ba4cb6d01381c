#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"
#include "server/web/controllers/world/area_request.hpp"

namespace dravik::server::web::controllers::world {

// The bodies of the live map endpoints, read by the shared JSON body reader.

// Every key optional: `minX`/`min_x`, `minZ`/`min_z`, `maxX`/`max_x`,
// `maxZ`/`max_z` (32-bit, default 0; a duplicate is named by the camelCase
// key), and `chunks`, a list of {`cx`, `cz`} (both required), null as absent.
core::json::Result<GenerateAreaRequest> read_generate_area_request(const core::json::Node& node);
core::json::Result<ChunkCoord> read_chunk_coord(const core::json::Node& node);

struct BootAndExploreRequest {
  std::optional<std::string> seed;                         // null or blank: leave server.properties alone
  std::optional<std::vector<std::string>> selected_mods;  // accepted, not used
  friend bool operator==(const BootAndExploreRequest&, const BootAndExploreRequest&) = default;
};
// camelCase keys only: `seed`, `selectedMods`.
core::json::Result<BootAndExploreRequest> read_boot_and_explore_request(const core::json::Node& node);

struct ResetWorldSeedRequest {
  std::string seed;  // required; the empty text allowed
  bool reboot = false;
  friend bool operator==(const ResetWorldSeedRequest&, const ResetWorldSeedRequest&) = default;
};
core::json::Result<ResetWorldSeedRequest> read_reset_world_seed_request(const core::json::Node& node);

// The seed trimmed, when it may be written as `level-seed`: no line break
// anywhere and a value the game reads back (no broken "\u" escape). The
// error is a sentence (400).
std::expected<std::string, std::string> checked_level_seed(std::string_view seed);

}  // namespace dravik::server::web::controllers::world
