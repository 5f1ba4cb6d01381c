/*
 * Holds the redirect rules: which statuses count, where a Location leads and how the request
 * changes for the next hop. resolve_location() checks only that the target is a usable http or
 * https URL, leaving trust to the caller. adapt_for_redirect() edits the request in place, so its
 * changes carry into later hops.
 */
#include "core/net/redirects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

namespace dravik::core::net {
namespace {

// Headers describing a body that a redirect turned into a GET drops.
constexpr std::array<std::string_view, 4> kBodyHeaders{"Content-Type", "Content-Length",
                                                       "Content-Encoding", "Transfer-Encoding"};
// Headers that would hand credentials to another origin.
constexpr std::array<std::string_view, 3> kCredentialHeaders{"Authorization", "Cookie",
                                                             "Proxy-Authorization"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lower, lower);
}

bool is_http_scheme(std::string_view scheme) {
  return equal_ignoring_case(scheme, "http") || equal_ignoring_case(scheme, "https");
}

// Ports are compared as written, so an explicit 443 and an omitted port count as different
// origins, and credentials are then dropped.
bool same_origin(boost::urls::url_view a, boost::urls::url_view b) {
  return equal_ignoring_case(a.scheme(), b.scheme()) &&
         equal_ignoring_case(a.encoded_host(), b.encoded_host()) && a.port() == b.port();
}

template <std::size_t N>
void drop_headers(std::vector<HttpHeader>& headers, const std::array<std::string_view, N>& names) {
  std::erase_if(headers, [&names](const HttpHeader& header) {
    return std::ranges::any_of(
        names, [&header](std::string_view name) { return equal_ignoring_case(header.name, name); });
  });
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<boost::urls::url, std::string> resolve_location(boost::urls::url_view base,
                                                              std::string_view location) {
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) {
    return std::unexpected(
        fmt::format("The redirect from {} has an invalid Location: {}", base.buffer(), location));
  }
  boost::urls::url next;
  // A relative Location is completed from base: c against the path /a/b gives /a/c. An absolute
  // one brings its own scheme, so the result is checked, not the base.
  if (!boost::urls::resolve(base, *reference, next) || !is_http_scheme(next.scheme()) ||
      !next.has_authority() || next.encoded_host().empty()) {
    return std::unexpected(
        fmt::format("The redirect from {} leads to an unusable URL: {}", base.buffer(), location));
  }
  return next;
}

void adapt_for_redirect(HttpRequest& request, int status, boost::urls::url_view from,
                        boost::urls::url_view next) {
  // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
  // answered with 302 stays a PUT with its body.
  const bool becomes_get = (status == 303 && request.method != "HEAD") ||
                           ((status == 301 || status == 302) && request.method == "POST");
  if (becomes_get) {
    request.method = "GET";
    request.body.clear();
    drop_headers(request.headers, kBodyHeaders);
  }
  // Headers dropped here are not restored if a later hop returns to the first origin.
  if (!same_origin(from, next)) {
    drop_headers(request.headers, kCredentialHeaders);
  }
}

}  // namespace dravik::core::net
