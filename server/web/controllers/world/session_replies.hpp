#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "server/services/preview_session/warm_session.hpp"

namespace dravik::server::web::controllers::world {

// {"ok": true, "session": {...}} of a warm session, and of the instance's
// own running server (isLiveServer, port 0).
nlohmann::ordered_json warm_session_json(const services::preview_session::WarmSessionStatus& status);
nlohmann::ordered_json live_session_json();
// {"message", "ok": true}.
nlohmann::ordered_json session_message_json(std::string message);

}  // namespace dravik::server::web::controllers::world
