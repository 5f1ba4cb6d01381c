#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "server/services/live_map/forced_chunk_ledger.hpp"
#include "server/services/preview_session/viewport_batches.hpp"
#include "server/web/controllers/world/area_request.hpp"

namespace dravik::server::web::controllers::world {

// The world border, the batch side and the cap on chunks per request are
// those of the warm sessions' viewports.
using services::preview_session::kBatchSide;
using services::preview_session::kMaxAreaChunks;
using services::preview_session::kWorldBorder;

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
