#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravik::server::web::guard {

// Reading the session token out of a request's header values, kept apart
// from the HTTP message type so it can be tested and fuzzed on plain text.

inline constexpr std::string_view kBearerScheme = "Bearer ";

// The value of the first cookie called `name` over the given Cookie header
// values, spaces around the pair removed, otherwise unchanged (an empty value
// is a value).
std::optional<std::string> find_cookie(std::span<const std::string_view> cookie_headers, std::string_view name);

// The token of an Authorization value when it is visible ASCII (tabs
// allowed) and starts with exactly "Bearer " followed by something besides
// white space.
std::optional<std::string> bearer_token(std::string_view authorization);

// The bearer token of the first Authorization value, else the `cookie_name`
// cookie's value, even an empty one. A bearer token is final: the cookie is
// then not read.
std::optional<std::string> find_session_token_in_headers(std::optional<std::string_view> authorization,
                                                         std::span<const std::string_view> cookie_headers,
                                                         std::string_view cookie_name);

}  // namespace dravik::server::web::guard
