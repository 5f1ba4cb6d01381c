#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "server/web/http/body_sink.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The first multipart field with content, in a temporary file: at most
// `ceiling` + 1 of its bytes are read, so `received` past the ceiling means
// "too large" without the rest of the body. Later fields are not read.
struct ReceivedUpload {
  std::optional<TempFile> file;  // none when no field had content
  std::uint64_t received = 0;
};

// 400 "Invalid `boundary` ..." for a body that is not multipart form data,
// and the multipart reader's refusal when a field's content cannot be read;
// a body that breaks between fields ends the search as if it had ended.
boost::asio::awaitable<std::expected<ReceivedUpload, Response>> receive_first_filled_part(RouteRequest& request,
                                                                                          std::uint64_t ceiling);

}  // namespace dravik::server::web::controllers::branding
