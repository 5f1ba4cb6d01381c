/*
 * Reads the server-pack body into two optional members and reduces them to one list of names,
 * which the route then enforces as the whole set.
 */
#include "server/web/controllers/packs/pack_requests.hpp"

#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::packs {

core::json::Result<SetServerPackRequest> read_set_server_pack_request(const core::json::Node& node) {
  SetServerPackRequest request;
  core::json::ObjectReader reader{"SetServerPackRequest", node};
  reader.optional("filename", request.filename);
  reader.optional("filenames", request.filenames);
  return reader.finish(request);
}

std::vector<std::string> server_pack_names(const SetServerPackRequest& request) {
  // Presence decides, not content: "filename": "a.zip" sent with "filenames": [] gives an empty
  // list.
  if (request.filenames) return *request.filenames;
  if (request.filename) return {*request.filename};
  return {};
}

}  // namespace dravik::server::web::controllers::packs
