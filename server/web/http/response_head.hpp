#pragma once

#include <string>

#include "server/web/http/http_listener.hpp"

namespace dravik::server::web::http {

// The status line and header fields of `response` as they go on the wire,
// ending with the blank line: written with the body in one gather write
// rather than through a serializer's buffer sequence.
std::string response_head(const Response& response);

}  // namespace dravik::server::web::http
