#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "core/model/server_properties.hpp"
#include "server/config/config_store.hpp"

namespace dravik::server::web::controllers::settings {

// The legacy single server's server.properties (the store's
// server_properties path). A file that does not exist is first created with
// "server-port=<mcPort>" and "motd=<serverTitle>" from the current
// configuration; a file that exists but cannot be read is never replaced,
// its error is returned. Blocking: call it on the workers.
std::expected<core::model::ServerProperties, std::error_code> load_or_create_server_properties(
    const config::ConfigStore& store);

// The title as a one-line motd value the properties writer accepts: line
// breaks become spaces, a dangling backslash and one starting a malformed
// "\u" escape are escaped.
std::string motd_value(std::string_view title);

}  // namespace dravik::server::web::controllers::settings
