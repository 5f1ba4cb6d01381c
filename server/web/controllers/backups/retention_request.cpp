/*
 * Reads the retention body through an ObjectReader; the result of optional is not looked at, so a
 * bad member surfaces only from finish.
 */
#include "server/web/controllers/backups/retention_request.hpp"

#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::backups {

core::json::Result<RetentionRequest> read_retention_request(const core::json::Node& node) {
  RetentionRequest request;
  core::json::ObjectReader reader{"RetentionRequest", node};
  reader.optional("retention", request.retention);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::backups
