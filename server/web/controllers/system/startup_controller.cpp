/*
 * Answers the autostart endpoints where start-up registration does not exist: the body is parsed,
 * but its flag only selects the reply.
 */
#include "server/web/controllers/system/startup_controller.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

core::json::Result<SetAutostartRequest> read_set_autostart_request(const core::json::Node& node) {
  SetAutostartRequest request;
  core::json::ObjectReader reader{"SetAutostartRequest", node};
  reader.required("enabled", request.enabled);
  return reader.finish(request);
}

Response get_autostart_handler(unsigned http_version) {
  return json_response(nlohmann::json{{"enabled", false}, {"supported", false}}, 200, http_version);
}

Response set_autostart_handler(const SetAutostartRequest& body, unsigned http_version) {
  if (body.enabled) return to_response(ApiError::internal(std::string(kAutostartUnsupportedMessage)), http_version);
  // Switching off asks for the state that already holds, so it succeeds; reusing the GET handler
  // keeps both replies identical.
  return get_autostart_handler(http_version);
}

}  // namespace dravik::server::web::controllers::system
