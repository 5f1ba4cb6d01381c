/*
 * Decides whether a request authenticated by cookie may go ahead, judging by its method and the
 * headers that tell where it came from. Reading methods pass; any other needs either a same-origin
 * fetch site or an origin that matches the host.
 */
#include "server/web/guard/cross_site.hpp"

#include <algorithm>
#include <array>

namespace dravik::server::web::guard {

namespace {

constexpr std::array<std::string_view, 3> kSafeMethods = {"GET", "HEAD", "OPTIONS"};
constexpr std::string_view kSameOrigin = "same-origin";
constexpr std::string_view kSchemeSeparator = "://";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// "host:80" for http (":443" for https) names the same origin as "host".
std::string_view without_default_port(std::string_view authority, std::string_view scheme) {
  const std::string_view port = iequals(scheme, "https") ? ":443" : iequals(scheme, "http") ? ":80" : "";
  // The size test keeps an authority that is nothing but ":80" from becoming empty. "host:8080"
  // does not end with ":80" and stays whole.
  if (!port.empty() && authority.size() > port.size() && authority.ends_with(port)) {
    authority.remove_suffix(port.size());
  }
  return authority;
}

bool origin_is_own(std::string_view origin, std::string_view scheme, std::string_view host) {
  origin = trim_blanks(origin);
  host = trim_blanks(host);
  if (host.empty() || scheme.empty()) return false;
  if (!istarts_with(origin, scheme) || !origin.substr(scheme.size()).starts_with(kSchemeSeparator)) return false;
  const std::string_view authority = origin.substr(scheme.size() + kSchemeSeparator.size());
  return iequals(without_default_port(authority, scheme), without_default_port(host, scheme));
}

}  // namespace

bool cookie_request_allowed(const CrossSiteFacts& facts) {
  if (std::ranges::find(kSafeMethods, facts.method) != kSafeMethods.end()) return true;
  // Another value here is not yet a refusal; the origin comparison below still decides.
  if (facts.fetch_site && iequals(trim_blanks(*facts.fetch_site), kSameOrigin)) return true;
  // A missing origin or host counts as not allowed.
  return facts.origin && facts.host && origin_is_own(*facts.origin, facts.scheme, *facts.host);
}

}  // namespace dravik::server::web::guard
