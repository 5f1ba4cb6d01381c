#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

struct ChunkCoord {
  std::int32_t cx = 0;
  std::int32_t cz = 0;
  friend bool operator==(const ChunkCoord&, const ChunkCoord&) = default;
};

// A rectangle in blocks (inclusive), or, when `chunks` is present, a list.
struct GenerateAreaRequest {
  std::int32_t min_x = 0;
  std::int32_t min_z = 0;
  std::int32_t max_x = 0;
  std::int32_t max_z = 0;
  std::optional<std::vector<ChunkCoord>> chunks;
  friend bool operator==(const GenerateAreaRequest&, const GenerateAreaRequest&) = default;
};

struct RegionCoord {
  std::int64_t rx = 0;
  std::int64_t rz = 0;
  friend bool operator==(const RegionCoord&, const RegionCoord&) = default;
};

struct GenerateAreaResult {
  std::uint64_t batches = 0;
  std::string message;
  std::vector<RegionCoord> regions;
};

// Has the instance's running server generate the area: forceload commands
// now, a flush and the release of the same chunks later. Returns at once.
std::expected<GenerateAreaResult, routing::ApiError> generate_area(const AppState& state, std::string_view id,
                                                                   const GenerateAreaRequest& request);

}  // namespace dravik::server::web::controllers::world
