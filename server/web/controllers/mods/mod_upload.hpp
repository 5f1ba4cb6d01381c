#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/services/file_helpers/incoming_file.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kNoFileUploaded = "No file uploaded (form field 'file')";
// The name of a "file" part that gives none.
inline constexpr std::string_view kUnnamedUpload = "upload.jar";

// The query of a mod or pack upload route; keys it does not name are ignored.
struct UploadModQuery {
  std::optional<std::string> origin, expected_mod_id, expected_file_id, icon_url, title, mod_id, project_url;
  std::optional<bool> server_only;

  // The project the upload claims to be: expectedModId, else modId.
  std::optional<std::string> project_id() const { return expected_mod_id ? expected_mod_id : mod_id; }
};

// Error: the query's 400 refusal (a serverOnly that is no boolean, a
// duplicate key, invalid UTF-8).
std::expected<UploadModQuery, Response> read_upload_query(const RouteRequest& request);

// The first part named "file" of an upload.
struct ModUpload {
  std::string filename;                        // the part's file name, else kUnnamedUpload
  std::optional<services::IncomingFile> file;  // its bytes; none when no folder was given
  std::uint64_t size = 0;
};

// Streams the first part named "file" (exactly) of the multipart body into a
// new IncomingFile in `incoming_dir`, never whole into memory; parts before it
// are skipped and the body after it is not read. Without a folder (the
// owner is unknown) the part is read and dropped, so the caller can still
// tell a missing file from a missing owner. Errors: 400 "Invalid `boundary`
// ..." for a body that is no form; 400 "Error parsing `multipart/form-data`
// request" for a form that breaks or passes the route's body limit; 400
// kNoFileUploaded; 500 with the system's text when the file cannot be written.
boost::asio::awaitable<std::expected<ModUpload, ApiError>> read_multipart_upload(
    RouteRequest& request, std::optional<std::filesystem::path> incoming_dir);

}  // namespace dravik::server::web::controllers::mods
