#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/http/body_sink.hpp"
#include "server/web/http/multipart_reader.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

inline constexpr std::string_view kInvalidBoundaryMessage = "Invalid `boundary` for `multipart/form-data` request";
// The whole answer to a body that is not a readable form: why goes to the log.
inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// How much of a multipart body is read and parsed at once: large, so a big
// upload costs few trips through the event loop, and the memory one upload holds.
inline constexpr std::size_t kMultipartSliceBytes = 512 * 1024;

// The answer for a failed multipart body: 413 past a limit, 400 for a
// malformed body, 500 when a part could not be stored.
Response multipart_refusal(const MultipartError& error, unsigned http_version);

// The boundary of a multipart/form-data request, or the 400 "Invalid
// `boundary` ..." answer: checked before a route resolves or creates
// anything for the body.
std::expected<std::string, Response> multipart_boundary_of(const RouteRequest& request);

// Streams the request's multipart/form-data body through `handler`, within
// the route's body limit. 400 "Invalid `boundary` ..." when the content type
// is not multipart/form-data with a boundary (the body is not read then).
boost::asio::awaitable<std::expected<void, Response>> read_multipart(RouteRequest& request,
                                                                     MultipartHandler& handler,
                                                                     MultipartLimits limits = {});

// One part as received by read_form: a field's text in memory, a file's
// bytes in a temporary file, closed once the part ended.
struct FormPart {
  MultipartPart head;
  std::string text;             // parts without a filename
  std::optional<TempFile> file; // parts with a filename, read by its path
  std::uint64_t size = 0;
};

struct FormOptions {
  std::uint64_t max_field_bytes = 64 * 1024;
  // Per file part; nothing for no cap beyond the route's body limit.
  std::optional<std::uint64_t> max_file_bytes;
  std::filesystem::path folder = temp_folder();
  MultipartLimits limits;
};

// Reads the whole form: fields into capped buffers, files streamed to disk.
boost::asio::awaitable<std::expected<std::vector<FormPart>, Response>> read_form(RouteRequest& request,
                                                                                 FormOptions options = {});

}  // namespace dravik::server::web::routing
