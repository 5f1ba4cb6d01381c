/*
 * Reads preview and pregeneration bodies, brings their numbers within bounds and writes the
 * replies. Reading and bounding are separate steps: the readers return the values as sent, and
 * bounded_preview_request must run before they are used for generation. A pregeneration is first
 * turned into an ordinary preview request and then bounded by the same function, so both kinds
 * obey the same limits.
 */
#include "server/web/controllers/world/preview_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json/object_reader.hpp"
#include "server/web/controllers/world/tile_query.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace json = core::json;
using services::preview::WorldPreviewRequest;

constexpr std::string_view kNegativeRadius = "The preview radius must not be negative.";

// The float as the shortest decimal that reads back to it, so 0.2 is
// written "0.2", not the double nearest the float.
double shortest_double(float value) {
  // The longest shortest form of a float, such as "-1.17549435e-38", has 15 characters, which
  // leaves room for the terminator.
  char text[32];
  // to_chars writes no terminator, but strtod needs one, hence the zero put at the end pointer.
  // Widening 0.2F directly would give about 0.200000003.
  const auto written = std::to_chars(text, text + sizeof text, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

// A centre of 30000000 becomes 29999984, and -30000000 becomes -29999984.
std::int32_t clamp_centre(std::int32_t centre) { return std::clamp(centre, -kMaxCentre, kMaxCentre); }

}  // namespace

json::Result<WorldPreviewRequest> read_preview_request(const json::Node& node) {
  WorldPreviewRequest request;
  json::ObjectReader reader{"WorldPreviewRequest", node};
  reader.defaulted("seed", request.seed);
  reader.aliased({"radius_blocks", "radiusBlocks", "radius_chunks", "radiusChunks"}, request.radius_blocks);
  reader.aliased({"center_x", "centerX"}, request.center_x);
  reader.aliased({"center_z", "centerZ"}, request.center_z);
  reader.defaulted("zoom", request.zoom);
  reader.aliased({"selected_mods", "selectedMods"}, request.selected_mods);
  return reader.finish(request);
}

// Absent keys keep the struct's defaults: radius 512, centre (0, 0) and no seed.
json::Result<PregenerateRequest> read_pregenerate_request(const json::Node& node) {
  PregenerateRequest request;
  json::ObjectReader reader{"PregenerateRequest", node};
  reader.defaulted("radiusBlocks", request.radius_blocks);
  reader.defaulted("centerX", request.center_x);
  reader.defaulted("centerZ", request.center_z);
  reader.optional("seed", request.seed);
  return reader.finish(request);
}

std::expected<WorldPreviewRequest, std::string> bounded_preview_request(WorldPreviewRequest request) {
  if (auto valid = validate_seed(request.seed); !valid) return std::unexpected(std::move(valid.error()));
  // Has to precede the clamp, which would otherwise turn a negative radius into 1. Of the values
  // that pass, 0 becomes 1 and 5000 becomes 4096.
  if (request.radius_blocks < 0) return std::unexpected(std::string(kNegativeRadius));
  request.radius_blocks = std::clamp(request.radius_blocks, kMinRadius, kMaxRadius);
  request.center_x = clamp_centre(request.center_x);
  request.center_z = clamp_centre(request.center_z);
  return request;
}

std::expected<WorldPreviewRequest, std::string> pregeneration_request(const PregenerateRequest& request) {
  WorldPreviewRequest generation;
  // An absent or null seed is treated like an empty one.
  generation.seed = request.seed.value_or("");
  // Replaces 0 and negative radii before the shared check, so its negative-radius refusal cannot
  // occur on this path: -5 becomes 512, while 9000 passes through and is clamped to 4096.
  generation.radius_blocks = request.radius_blocks > 0 ? request.radius_blocks : kPregenerationRadius;
  generation.center_x = request.center_x;
  generation.center_z = request.center_z;
  generation.zoom = 1.0F;
  return bounded_preview_request(std::move(generation));
}

nlohmann::ordered_json preview_result_json(const core::world::WorldPreviewResult& result) {
  // Stays null for NaN and the infinities, which JSON numbers cannot express.
  nlohmann::ordered_json zoom = nullptr;
  if (std::isfinite(result.zoom)) zoom = shortest_double(result.zoom);
  return nlohmann::ordered_json{
      {"seed", result.seed},
      {"radius_blocks", result.radius_blocks},
      {"center_x", result.center_x},
      {"center_z", result.center_z},
      {"zoom", std::move(zoom)},
      {"image_data_url", result.image_data_url},
      {"biomes_found", result.biomes_found},
      {"min_elevation", result.min_elevation},
      {"max_elevation", result.max_elevation},
      {"render_time_ms", result.render_time_ms},
  };
}

// The radius is reported twice, as a number and inside the sentence: 512 gives "Pre-generation
// started in background (radius: 512 blocks)." Pass the bounded request, so that the reply shows
// the values after clamping.
nlohmann::ordered_json pregeneration_started_json(const WorldPreviewRequest& started) {
  return nlohmann::ordered_json{
      {"centerX", started.center_x},
      {"centerZ", started.center_z},
      {"message", fmt::format("Pre-generation started in background (radius: {} blocks).", started.radius_blocks)},
      {"ok", true},
      {"radiusBlocks", started.radius_blocks},
      {"status", "started"},
  };
}

}  // namespace dravik::server::web::controllers::world
