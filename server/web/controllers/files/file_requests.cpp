/*
 * Turns the parsed JSON body of a file route into its request struct. Each function starts from an
 * empty struct, ties member names to its fields through an ObjectReader, and calls finish last to
 * get the result it returns.
 */
#include "server/web/controllers/files/file_requests.hpp"

#include "core/json/object_reader.hpp"

namespace dravik::server::web::controllers::files {

namespace json = core::json;

json::Result<SaveContentRequest> read_save_content_request(const json::Node& node) {
  SaveContentRequest request;
  json::ObjectReader reader{"SaveContentRequest", node};
  reader.required("path", request.path).required("content", request.content);
  return reader.finish(request);
}

json::Result<CreateFileRequest> read_create_request(const json::Node& node) {
  CreateFileRequest request;
  json::ObjectReader reader{"CreateRequest", node};
  // Both optionals start without a value, so the caller can tell an absent is_dir from an explicit
  // false.
  reader.required("path", request.path).optional("is_dir", request.is_dir).optional("content", request.content);
  return reader.finish(request);
}

json::Result<PathRequest> read_delete_request(const json::Node& node) {
  PathRequest request;
  json::ObjectReader reader{"DeleteRequest", node};
  reader.required("path", request.path);
  return reader.finish(request);
}

json::Result<PathRequest> read_sync_toggle_request(const json::Node& node) {
  PathRequest request;
  // Reads the same shape as the delete body; only the name given to the reader tells the two
  // apart.
  json::ObjectReader reader{"SyncToggleRequest", node};
  reader.required("path", request.path);
  return reader.finish(request);
}

json::Result<CopyMoveRequest> read_copy_move_request(const json::Node& node) {
  CopyMoveRequest request;
  json::ObjectReader reader{"CopyMoveRequest", node};
  reader.required("from", request.from).required("to", request.to).optional("replace", request.replace);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::files
