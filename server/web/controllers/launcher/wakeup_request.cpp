/*
 * Reads both optional members of a wakeup body through one reader, whose finish comes last and
 * yields the request or an error.
 */
#include "server/web/controllers/launcher/wakeup_request.hpp"

namespace dravik::server::web::controllers::launcher {

core::json::Result<WakeupRequest> read_wakeup_request(const core::json::Node& node) {
  WakeupRequest request;
  core::json::ObjectReader reader{"WakeupRequest", node};
  reader.optional("hostname", request.hostname);
  reader.optional("port", request.port);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::launcher
