#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/error.hpp"
#include "core/json/node.hpp"
#include "server/services/preview_session/warm_session.hpp"
#include "server/web/controllers/world/generate_area.hpp"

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

// {"ok": true, "session": {...}} of a warm session, and of the instance's
// own running server (isLiveServer, port 0).
nlohmann::ordered_json warm_session_json(const services::preview_session::WarmSessionStatus& status);
nlohmann::ordered_json live_session_json();
// {"message", "ok": true}.
nlohmann::ordered_json session_message_json(std::string message);

}  // namespace dravik::server::web::controllers::world
