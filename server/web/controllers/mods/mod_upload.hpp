#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/file_helpers/owner_hold.hpp"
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

// Where an upload's file waits: made and opened in its owner's incoming
// folder while the owner is held, before the body is read. A delete that
// comes later finds it there and takes it with the rest; the bytes still to
// come go to it through `fd`, never to a path.
struct UploadDestination {
  services::IncomingFile file;
  core::fs::OwnedFd fd;
};

// Errors: the owner's refusal (404 once it was deleted, 409 when another
// change of it held it too long); 500 with the system's text. Blocking.
std::expected<UploadDestination, ApiError> open_upload_destination(const services::HoldOwner& hold,
                                                                   const std::filesystem::path& incoming_dir);

// The first part named "file" of an upload.
struct ModUpload {
  std::string filename;                        // the part's file name, else kUnnamedUpload
  std::optional<services::IncomingFile> file;  // its bytes; none when no destination was given
  std::uint64_t size = 0;
};

// Streams the first part named "file" (exactly) of the multipart body into
// `destination`, never whole into memory; parts before it are skipped and the
// body after it is not read. Without a destination (the owner is unknown)
// the part is read and dropped, so the caller can still tell a missing file
// from a missing owner. Errors: 400 "Invalid `boundary` ..." for a body that
// is no form; 400 "Error parsing `multipart/form-data` request" for a form
// that breaks or passes the route's body limit; 400 kNoFileUploaded; 500 with
// the system's text when the file cannot be written.
boost::asio::awaitable<std::expected<ModUpload, ApiError>> read_multipart_upload(
    RouteRequest& request, std::optional<UploadDestination> destination);

}  // namespace dravik::server::web::controllers::mods
