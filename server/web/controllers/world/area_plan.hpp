#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "server/services/live_map/forced_chunk_ledger.hpp"
#include "server/web/controllers/world/area_request.hpp"

namespace dravik::server::web::controllers::world {

// Every block coordinate is clamped to the world border.
inline constexpr std::int32_t kWorldBorder = 29'999'984;
// A rectangle is cut into squares of at most this many chunks a side, the
// most one "forceload add" accepts (256 chunks).
inline constexpr std::int32_t kBatchSide = 16;
// One request asks for at most this many chunks: a region stamp is 1024 and
// the viewport stream 2304, while the world border would allow billions.
inline constexpr std::uint64_t kMaxAreaChunks = 16384;

// What one request makes the server do, and what it reports.
struct AreaPlan {
  std::vector<services::live_map::ForceArea> areas;  // one "forceload add" each, in sending order
  std::vector<RegionCoord> regions;                  // whose cached tiles go stale
  std::string label;                                 // "bounds (..) to (..)" or "{n} painted chunks"
};

// The list mode when `chunks` is present (the bounds then ignored), else the
// rectangle mode. A request over kMaxAreaChunks chunks is refused with
// "Area too large: {} chunks (at most 16384)": a list by its entries, a
// rectangle by the chunks between its bounds on each axis, whichever way
// round they are given.
std::expected<AreaPlan, std::string> plan_area(const GenerateAreaRequest& request);

}  // namespace dravik::server::web::controllers::world
