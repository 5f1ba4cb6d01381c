#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/http/http_message.hpp"

namespace dravik::server::web::guard {

using namespace dravik::server::web::http;

// The cookie that carries the session token for the browser client.
inline constexpr std::string_view kSessionCookieName = "dravik_session";

// The Set-Cookie value for a fresh session: no Max-Age or Expires, so it
// lasts for the browser session while the token's own expiry still applies.
// "dravik_session=<token>; HttpOnly; SameSite=Strict; Secure; Path=/"
std::string session_cookie(std::string_view token);

// The Set-Cookie value that makes the browser drop the session cookie:
// "dravik_session=; Path=/; Max-Age=0; Expires=<now - 365 days>"
std::string session_removal_cookie(std::chrono::system_clock::time_point now);

// The value of the first cookie called `name` over all Cookie headers of the
// request, spaces around the pair removed, otherwise unchanged (an empty
// value is a value).
std::optional<std::string> find_request_cookie(const Request& request, std::string_view name);

// The values of the request's Cookie headers, in order; views into `request`.
std::vector<std::string_view> cookie_headers(const Request& request);

}  // namespace dravik::server::web::guard
