#pragma once

#include <optional>
#include <string>

#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::http;

// The Host header as launcher routes read it: its text when present and made
// only of visible ASCII and tabs, else nothing.
std::optional<std::string> launcher_host(const Request& request);

}  // namespace dravik::server::web::controllers::launcher
