#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "core/api/platform_error.hpp"
#include "core/net/http_client.hpp"

namespace dravik::core::api {

using namespace std::chrono_literals;

// Large enough for a popular project's whole version list.
inline constexpr std::size_t kPlatformBodyCap = 64 * 1024 * 1024;
inline constexpr auto kPlatformConnectTimeout = 15s;

// What both platforms' clients are built with: a 15 s connect timeout, the
// HTTP client's low-speed abort and no overall timeout. `user_agent` is sent
// on every request (empty: none of the client's own).
net::HttpClientOptions platform_client_options(std::string user_agent);

// One exchange: any failure of the HTTP client is Transport, a status outside
// 200..299 is Status with the whole body, anything else the body text.
std::expected<std::string, PlatformApiError> platform_exchange(const net::HttpClient& http,
                                                               const net::HttpRequest& request);

}  // namespace dravik::core::api
