/*
 * Holds the connection settings and the single exchange shared by the platform clients, which
 * sorts each outcome into a body or an error.
 */
#include "core/api/platform_http.hpp"

namespace dravik::core::api {

net::HttpClientOptions platform_client_options(std::string user_agent) {
  net::HttpClientOptions options;
  options.connect_timeout = kPlatformConnectTimeout;
  // Cleared, so no limit on the whole exchange is set here.
  options.total_timeout.reset();
  options.user_agent = std::move(user_agent);
  return options;
}

std::expected<std::string, PlatformApiError> platform_exchange(const net::HttpClient& http,
                                                               const net::HttpRequest& request) {
  auto response = http.request(request, kPlatformBodyCap);
  if (!response) return std::unexpected(PlatformApiError::transport(response.error()));
  // A redirect that arrives here is an error too, since only 200 to 299 pass.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        PlatformApiError::status_error(static_cast<std::uint16_t>(response->status), std::move(response->body)));
  }
  return std::move(response->body);
}

}  // namespace dravik::core::api
