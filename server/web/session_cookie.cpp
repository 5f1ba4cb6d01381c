/*
 * Writes the session cookie's Set-Cookie values and reads cookies back from requests. The removal
 * value uses the same name and path as the one that sets it, since a browser replaces a cookie
 * only when these match.
 */
#include "server/web/session_cookie.hpp"

#include <fmt/format.h>

#include "server/web/http_date.hpp"

namespace dravik::server::web {

namespace {

constexpr std::chrono::days kRemovalBackdate{365};

std::string_view trim_spaces(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  // Blank text must leave here: npos as a start would make substr throw.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Pairs are separated by ";"; a piece without "=" is no cookie.
std::optional<std::string> find_in_header(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto separator = header.find(';');
    const std::string_view pair = header.substr(0, separator);
    // From a=1; b=2 the first pass takes a=1 and leaves a space before b=2, which the name
    // comparison trims off.
    header = separator == std::string_view::npos ? std::string_view{} : header.substr(separator + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_spaces(pair.substr(0, equals)) == name) {
      // Only the first = splits the pair, so b=x== yields x==.
      return std::string(trim_spaces(pair.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string session_cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Secure; Path=/", kSessionCookieName, token);
}

std::string session_removal_cookie(std::chrono::system_clock::time_point now) {
  return fmt::format("{}=; Path=/; Max-Age=0; Expires={}", kSessionCookieName,
                     format_http_date(now - kRemovalBackdate));
}

std::optional<std::string> find_request_cookie(const Request& request, std::string_view name) {
  // A request may carry several Cookie fields; the first match in their order wins.
  const auto [first, last] = request.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) {
    const std::string_view header(field->value().data(), field->value().size());
    if (auto value = find_in_header(header, name)) return value;
  }
  return std::nullopt;
}

}  // namespace dravik::server::web
