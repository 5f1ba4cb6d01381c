#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json/error.hpp"
#include "core/json/node.hpp"
#include "core/world/preview_image.hpp"
#include "server/services/preview/preview_request.hpp"

namespace dravik::server::web::controllers::world {

// Centres stay within the world border; radii within what an engine may
// generate in one run.
inline constexpr std::int32_t kMaxCentre = 29'999'984;
inline constexpr std::int32_t kMinRadius = 1;
inline constexpr std::int32_t kMaxRadius = 4096;
inline constexpr std::int32_t kPregenerationRadius = 512;

// The seed preview body as sent: every key optional, the snake_case names
// with their camelCase aliases (the four radius names are one field, taken
// as blocks), `seed` a string, `selected_mods` null as absent.
core::json::Result<services::preview::WorldPreviewRequest> read_preview_request(const core::json::Node& node);

// The pregeneration body as sent: camelCase keys only, `seed` may be null.
struct PregenerateRequest {
  std::int32_t radius_blocks = kPregenerationRadius;
  std::int32_t center_x = 0;
  std::int32_t center_z = 0;
  std::optional<std::string> seed;

  friend bool operator==(const PregenerateRequest&, const PregenerateRequest&) = default;
};
core::json::Result<PregenerateRequest> read_pregenerate_request(const core::json::Node& node);

// The bounds of a read request applied: a seed with a line break (or that
// cannot be a server.properties value) and a negative radius are refused
// with a sentence (400); the centre is clamped to the border, the radius
// to 1..4096.
std::expected<services::preview::WorldPreviewRequest, std::string> bounded_preview_request(
    services::preview::WorldPreviewRequest request);
// The generation a pregeneration runs: radius 0 or less is 512, then as above.
std::expected<services::preview::WorldPreviewRequest, std::string> pregeneration_request(
    const PregenerateRequest& request);

// The result with its keys in reply order; `zoom` null when not finite.
nlohmann::ordered_json preview_result_json(const core::world::WorldPreviewResult& result);
// {"centerX", "centerZ", "message", "ok", "radiusBlocks", "status"} of a started pregeneration.
nlohmann::ordered_json pregeneration_started_json(const services::preview::WorldPreviewRequest& started);

}  // namespace dravik::server::web::controllers::world
