#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/web/controllers/world/area_request.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::world {

struct GenerateAreaResult {
  std::uint64_t batches = 0;
  std::string message;
  std::vector<RegionCoord> regions;
};

// Has the instance's running server generate the area: "forceload add"
// commands now, "save-all flush" after state.live_map_timings.flush_delay,
// and after release_delay more "forceload remove" for the chunks of this
// call that no other call still holds (state.forced_chunks). 400 for an
// area over the chunk limit, 404 for an unknown id, 409 when the server is
// not running. Blocking (tile files, console writes): run it off the event
// loop; the later steps run on state.delayed_calls and state.workers.
std::expected<GenerateAreaResult, routing::ApiError> generate_area(const AppState& state, std::string_view id,
                                                                   const GenerateAreaRequest& request);

// {"batches", "message", "ok", "regions": [{"rx", "rz"}]}.
nlohmann::ordered_json generate_area_json(const GenerateAreaResult& result);

}  // namespace dravik::server::web::controllers::world
