/*
 * Builds the small JSON replies of the map session endpoints, with keys in the order they are
 * listed.
 */
#include "server/web/controllers/world/session_replies.hpp"

#include <utility>

namespace dravik::server::web::controllers::world {

nlohmann::ordered_json warm_session_json(const services::preview_session::WarmSessionStatus& status) {
  return nlohmann::ordered_json{
      {"ok", true},
      {"session", {{"isBusy", status.is_busy}, {"isReady", status.is_ready}, {"port", status.port}}},
  };
}

// Takes no status because its values are fixed; the warm reply has no isLiveServer key, which
// tells the two apart.
nlohmann::ordered_json live_session_json() {
  return nlohmann::ordered_json{
      {"ok", true},
      {"session", {{"isBusy", false}, {"isLiveServer", true}, {"isReady", true}, {"port", 0}}},
  };
}

nlohmann::ordered_json session_message_json(std::string message) {
  return nlohmann::ordered_json{{"message", std::move(message)}, {"ok", true}};
}

}  // namespace dravik::server::web::controllers::world
