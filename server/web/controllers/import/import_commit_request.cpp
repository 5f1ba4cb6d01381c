/*
 * Turns the JSON body of an import commit into the service's request, reading each member by name
 * and checking the outcome once at the end.
 */
#include "server/web/controllers/import/import_commit_request.hpp"

#include <optional>

#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::import_ {

core::json::Result<services::ImportCommitRequest> read_import_commit_request(const core::json::Node& node) {
  services::ImportCommitRequest request;
  // Read as optional so that null counts as absent, as for the other members.
  std::optional<bool> convert_dimensions;
  core::json::ObjectReader reader{"ImportCommitRequest", node};
  reader.required("importId", request.import_id);
  reader.optional("name", request.name);
  reader.optional("mcVersion", request.mc_version);
  reader.optional("loaderType", request.loader_type);
  reader.optional("loaderVersion", request.loader_version);
  reader.optional("externalPort", request.external_port);
  reader.optional("convertDimensions", convert_dimensions);
  reader.optional("javaArgs", request.java_args);
  // The values read above count only when finish succeeds; otherwise the partly filled request is
  // dropped.
  if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));
  // The request holds a plain bool, so absent and null both become false here.
  request.convert_dimensions = convert_dimensions.value_or(false);
  return request;
}

}  // namespace dravik::server::web::controllers::import_
