/*
 * Plain value types passed between the body readers, the area planner and the replies, each
 * comparable member by member.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace dravik::server::web::controllers::world {

struct ChunkCoord {
  std::int32_t cx = 0;
  std::int32_t cz = 0;
  friend bool operator==(const ChunkCoord&, const ChunkCoord&) = default;
};

// A rectangle in blocks (inclusive), or, when `chunks` is present, a list.
struct GenerateAreaRequest {
  // All four left at 0 name one block, (0, 0), since the bounds are inclusive.
  std::int32_t min_x = 0;
  std::int32_t min_z = 0;
  std::int32_t max_x = 0;
  std::int32_t max_z = 0;
  // Empty selects the rectangle above.
  std::optional<std::vector<ChunkCoord>> chunks;
  friend bool operator==(const GenerateAreaRequest&, const GenerateAreaRequest&) = default;
};

struct RegionCoord {
  std::int64_t rx = 0;
  std::int64_t rz = 0;
  friend bool operator==(const RegionCoord&, const RegionCoord&) = default;
};

}  // namespace dravik::server::web::controllers::world
