// The world map's inputs: a tile query string, the seed preview body and the
// pregeneration body. Nothing crashes; whatever is accepted stays within the
// bounds the engines and the tile cache rely on, and a body written back as
// JSON reads again to the same request.

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"
#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/services/preview/seed_folder.hpp"
#include "server/web/controllers/world/preview_requests.hpp"
#include "server/web/controllers/world/tile_query.hpp"

namespace world = dravik::server::web::controllers::world;
namespace json = dravik::core::json;
using dravik::fuzz::check;

namespace {

// True when the name can be joined to a parent path and stay one level below it: a slash or ".."
// would lead elsewhere, and a NUL would cut the path short in a C call.
bool plain_folder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 66;
}

void check_query(std::string_view query) {
  auto tile = world::read_tile_query(query);
  if (!tile) {
    check(!tile.error().message.empty(), "a refused query says why");
    return;
  }
  // The seed is optional, and an empty one must come out as absent. The folder name is derived
  // from seed text the client chose, so it is checked on the result and not on the seed.
  if (tile->seed) {
    check(!tile->seed->empty(), "a blank seed is no seed");
    check(tile->seed->find('\n') == std::string::npos && tile->seed->find('\r') == std::string::npos,
          "an accepted seed holds no line break");
    check(plain_folder(dravik::server::services::preview::seed_folder_name(*tile->seed)),
          "a seed names one plain folder");
  }
}

// Shared by the preview and pregeneration paths, so both must end in the same limits whatever
// numbers their bodies held.
void check_bounds(const dravik::server::services::preview::WorldPreviewRequest& request) {
  check(request.radius_blocks >= world::kMinRadius && request.radius_blocks <= world::kMaxRadius,
        "the radius is within 1..4096");
  check(request.center_x >= -world::kMaxCentre && request.center_x <= world::kMaxCentre &&
            request.center_z >= -world::kMaxCentre && request.center_z <= world::kMaxCentre,
        "the centre is within the border");
  check(request.seed.find('\n') == std::string::npos && request.seed.find('\r') == std::string::npos,
        "an accepted seed holds no line break");
}

// Makes two separate checks on one parsed body: the request as read must survive being written and
// read again, and its bounded form must lie within the limits.
void check_preview(std::string_view body) {
  auto request = json::read_text(body, world::read_preview_request);
  if (!request) return;
  // dump() throws on a string that is not UTF-8 and writes a non-finite number as null, so such
  // requests cannot make the round trip.
  if (dravik::core::text::is_valid_utf8(request->seed) && std::isfinite(request->zoom)) {
    // The keys mix camel case and snake case, so the reader has to take both spellings.
    // radiusChunks carries radius_blocks unconverted: a reader that multiplied by 16 would turn
    // 160 into 2560 and fail the comparison.
    nlohmann::json written = {{"seed", request->seed},
                              {"radiusChunks", request->radius_blocks},
                              {"centerX", request->center_x},
                              {"center_z", request->center_z},
                              {"zoom", request->zoom}};
    if (request->selected_mods) written["selectedMods"] = *request->selected_mods;
    bool all_text = true;
    // The mod names go through dump() as well, so one that is not UTF-8 rules out the round trip.
    for (const auto& mod : request->selected_mods.value_or(std::vector<std::string>{})) {
      all_text = all_text && dravik::core::text::is_valid_utf8(mod);
    }
    if (all_text) {
      auto again = json::read_text(written.dump(), world::read_preview_request);
      check(again && *again == *request, "a preview body reads back as written");
    }
  }
  // Stays outside the UTF-8 condition, so requests that could not be written back still have their
  // bounds checked.
  if (auto bounded = world::bounded_preview_request(*request)) {
    check_bounds(*bounded);
  }
}

// A body can be refused twice without failing the run, first by the reader and then by the
// conversion to a render request; the checks apply to what passes both.
void check_pregenerate(std::string_view body) {
  auto request = json::read_text(body, world::read_pregenerate_request);
  if (!request) return;
  auto generation = world::pregeneration_request(*request);
  if (!generation) return;
  check_bounds(*generation);
  check(generation->zoom == 1.0F && !generation->selected_mods, "a pregeneration renders at zoom 1 with no mods");
  const auto reply = world::pregeneration_started_json(*generation);
  check(reply.at("radiusBlocks") == generation->radius_blocks, "the reply names the radius used");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::as_text(data, size);
  check_query(input);
  check_preview(input);
  check_pregenerate(input);
  return 0;
}
