/*
 * Builds the Set-Cookie values that start and end a browser session, and reads cookies back out of
 * a request. Both values name the same cookie and Path=/, because browsers tell cookies apart by
 * name, domain and path.
 */
#include "server/web/guard/session_cookie.hpp"

#include <fmt/format.h>

#include "server/web/http/http_date.hpp"
#include "server/web/guard/session_token_source.hpp"

namespace dravik::server::web::guard {

using namespace dravik::server::web::http;

namespace {

// A whole year keeps Expires in the past even for a client whose clock runs months behind.
constexpr std::chrono::days kRemovalBackdate{365};

}  // namespace

std::string session_cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Secure; Path=/", kSessionCookieName, token);
}

std::string session_removal_cookie(std::chrono::system_clock::time_point now) {
  return fmt::format("{}=; Path=/; Max-Age=0; Expires={}", kSessionCookieName,
                     format_http_date(now - kRemovalBackdate));
}

std::optional<std::string> find_request_cookie(const Request& request, std::string_view name) {
  return find_cookie(cookie_headers(request), name);
}

std::vector<std::string_view> cookie_headers(const Request& request) {
  std::vector<std::string_view> headers;
  // Cookie may appear as several header fields, so the whole range is taken.
  const auto [first, last] = request.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) headers.emplace_back(field->value().data(), field->value().size());
  return headers;
}

}  // namespace dravik::server::web::guard
