/*
 * Turns a JSON body into an InstallRequest by offering each member to one reader as optional; what
 * a given route cannot do without is checked later, by the code of that route.
 */
#include "server/web/controllers/mods/install_request.hpp"

namespace dravik::server::web::controllers::mods {

core::json::Result<InstallRequest> read_install_request(const core::json::Node& node) {
  InstallRequest request;
  core::json::ObjectReader reader{"InstallRequest", node};
  reader.optional("origin", request.origin);
  reader.optional("projectId", request.project_id);
  reader.optional("versionId", request.version_id);
  reader.optional("fileId", request.file_id);
  reader.optional("downloadUrl", request.download_url);
  reader.optional("filename", request.filename);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::mods
