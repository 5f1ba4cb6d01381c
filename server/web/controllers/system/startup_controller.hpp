#pragma once

#include <string_view>

#include "core/json/strict_reader.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

// Registration with the operating system's start-up exists only on Windows;
// here it is never enabled, never supported, and nothing is stored.
inline constexpr std::string_view kAutostartUnsupportedMessage =
    "Windows startup registration is only supported on Windows";

// The body of POST /api/system/autostart.
struct SetAutostartRequest {
  bool enabled = false;
};

// `enabled` required (a boolean), other members ignored.
core::json::Result<SetAutostartRequest> read_set_autostart_request(const core::json::Node& node);

// GET /api/system/autostart: 200 {"enabled":false,"supported":false}.
Response get_autostart_handler(unsigned http_version = 11);

// POST /api/system/autostart after the JSON body extractor: false answers as
// GET, true answers 500 kAutostartUnsupportedMessage.
Response set_autostart_handler(const SetAutostartRequest& body, unsigned http_version = 11);

}  // namespace dravik::server::web::controllers::system
