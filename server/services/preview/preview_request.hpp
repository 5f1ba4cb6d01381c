#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravik::server::services::preview {

// What one seed preview or pregeneration asks for; the bounds are applied
// where the request is read, so everything below may trust them.
struct WorldPreviewRequest {
  std::string seed;
  std::optional<std::vector<std::string>> selected_mods;  // mod file names; none = the likely terrain mods
  std::int32_t radius_blocks = 384;
  std::int32_t center_x = 0;
  std::int32_t center_z = 0;
  float zoom = 1.0F;

  friend bool operator==(const WorldPreviewRequest&, const WorldPreviewRequest&) = default;
};

}  // namespace dravik::server::services::preview
