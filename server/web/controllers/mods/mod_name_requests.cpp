/*
 * Reads the bodies that carry mod file names or a mod side; they differ in what they demand, as
 * missing names leave an empty list while a missing side is an error.
 */
#include "server/web/controllers/mods/mod_name_requests.hpp"

#include "core/export/bom_reader.hpp"
#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::mods {

namespace json = core::json;

json::Result<ModFilenamesRequest> read_mod_filenames_request(const json::Node& node) {
  ModFilenamesRequest request;
  json::ObjectReader reader{"ModFilenamesRequest", node};
  reader.defaulted("filenames", request.filenames);
  return reader.finish(request);
}

json::Result<SetSideBody> read_set_side_body(const json::Node& node) {
  SetSideBody body;
  json::ObjectReader reader{"SetSideBody", node};
  // Which texts count as a side is left to deserialize_mod_side.
  reader.required("side", body.side, core::export_::deserialize_mod_side);
  return reader.finish(body);
}

}  // namespace dravik::server::web::controllers::mods
