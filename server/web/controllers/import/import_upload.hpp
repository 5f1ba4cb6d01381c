#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string_view>

#include "server/web/http/body_sink.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::import_ {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

inline constexpr std::string_view kNoServerArchive = "No server ZIP file provided (form field 'file')";
inline constexpr std::string_view kCreateUploadFailed = "Failed to create temp upload file: {}";
inline constexpr std::string_view kUploadChunkFailed = "Error streaming upload chunk: {}";

// Streams the multipart field "file", "server" or "archive" into a new
// temporary file (0600, named services::kUploadFilePrefix and six random
// characters) in `folder`, chunk by chunk, never whole in memory;
// a later field of those names starts a fresh file, so the last one wins.
// Other fields are skipped. A body that breaks (or cannot be parsed any
// further) ends the form there: a field it cut short counts as received.
// Errors: 400 "Invalid `boundary` ..." when the body is no form (not read),
// 400 kNoServerArchive, 500 kCreateUploadFailed / kUploadChunkFailed with
// the system's text.
boost::asio::awaitable<std::expected<TempFile, Response>> receive_server_archive(RouteRequest& request,
                                                                                 const std::filesystem::path& folder);

}  // namespace dravik::server::web::controllers::import_
