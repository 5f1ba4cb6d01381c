#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::server::web::controllers::world {

// The ensure body: both keys optional, camelCase only.
struct EnsureSessionRequest {
  std::string seed;
  std::optional<std::vector<std::string>> selected_mods;
  friend bool operator==(const EnsureSessionRequest&, const EnsureSessionRequest&) = default;
};
core::json::Result<EnsureSessionRequest> read_ensure_session_request(const core::json::Node& node);

// The stream-viewport body: the four bounds required, each also under its
// snake_case name (one field: both names at once are a duplicate), a
// missing one named by its camelCase name.
struct StreamViewportRequest {
  std::string seed;
  std::int32_t min_x = 0;
  std::int32_t min_z = 0;
  std::int32_t max_x = 0;
  std::int32_t max_z = 0;
  friend bool operator==(const StreamViewportRequest&, const StreamViewportRequest&) = default;
};
core::json::Result<StreamViewportRequest> read_stream_viewport_request(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::world
