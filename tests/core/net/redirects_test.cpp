/*
 * Checks the redirect rules as plain functions, without any network traffic. They cover which
 * statuses count as redirects, how a Location becomes the next URL, and how the request is
 * rewritten in place before it is sent there.
 */
#include "core/net/redirects.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string_view>

namespace dravik::core::net {
namespace {

// The text must be a valid absolute URI, since the parse result is dereferenced without a check.
// The returned view points into the text, so callers pass string literals, which outlive it.
boost::urls::url_view view(std::string_view text) { return *boost::urls::parse_uri(text); }

struct LocationCase {
  std::string_view location;
  std::string_view resolved;  // empty when refused
};

// Resolved against /data/v1/x.jar: a bare name replaces x.jar, ../ also drops v1, and a leading //
// keeps only the https scheme. The plain http entry is accepted because resolving applies no host
// policy.
constexpr LocationCase kLocations[] = {
    {"https://edge.forgecdn.net/files/x.jar", "https://edge.forgecdn.net/files/x.jar"},
    {"/other/y.jar", "https://cdn.modrinth.com/other/y.jar"},
    {"y.jar?sig=1", "https://cdn.modrinth.com/data/v1/y.jar?sig=1"},
    {"../up.jar", "https://cdn.modrinth.com/data/up.jar"},
    {"//mediafilez.forgecdn.net/z.jar", "https://mediafilez.forgecdn.net/z.jar"},
    {"http://cdn.modrinth.com/plain", "http://cdn.modrinth.com/plain"},
    {"ftp://cdn.modrinth.com/x", ""},
    {"file:///etc/passwd", ""},
    {"https:///no-host", ""},
    {"has space", ""},
};

TEST(Redirects, ResolvesLocationAgainstTheAnsweringUrl) {
  const auto base = view("https://cdn.modrinth.com/data/v1/x.jar");
  for (const LocationCase& c : kLocations) {
    auto next = resolve_location(base, c.location);
    if (c.resolved.empty()) {
      EXPECT_FALSE(next) << c.location;
    } else {
      ASSERT_TRUE(next) << c.location << ": " << next.error();
      EXPECT_EQ(next->buffer(), c.resolved);
    }
  }
  EXPECT_EQ(resolve_location(base, "has space").error(),
            "The redirect from https://cdn.modrinth.com/data/v1/x.jar has an invalid Location: "
            "has space");
}

TEST(Redirects, FollowsOnlyTheFiveRedirectStatuses) {
  // Sweeps 100 to 599, so neighbours such as 300 and 304 are shown not to be followed.
  for (int status = 100; status < 600; ++status) {
    const bool expected =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    EXPECT_EQ(is_redirect_status(status), expected) << status;
  }
}

// Carries one header tied to the body, one credential and one neutral header, so tests can tell
// which kind was dropped. The lowercase authorization makes sure names are matched without regard
// to case.
HttpRequest post_with_credentials() {
  HttpRequest request;
  request.method = "POST";
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"},
                     {"authorization", "Bearer t"},
                     {"Accept", "application/json"}};
  return request;
}

TEST(Redirects, SeeOtherAndPostMovedBecomeGetWithoutBody) {
  const auto from = view("https://api.example/a");
  const auto same = view("https://api.example/b");
  for (int status : {301, 302, 303}) {
    // A fresh request per status is needed because adapt_for_redirect changes it in place.
    HttpRequest request = post_with_credentials();
    adapt_for_redirect(request, status, from, same);
    // Content-Type goes with the body it described, while the credential stays because both URLs
    // share an origin.
    EXPECT_EQ(request.method, "GET") << status;
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.headers, (std::vector<HttpHeader>{{"authorization", "Bearer t"},
                                                        {"Accept", "application/json"}}));
  }
  for (int status : {307, 308}) {
    HttpRequest request = post_with_credentials();
    adapt_for_redirect(request, status, from, same);
    EXPECT_EQ(request.method, "POST") << status;
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.headers.size(), 3u);
  }
}

// Each URL differs from the first in one part of the origin: host, scheme or port. Any one of them
// must be enough to drop the credential. Status 307 keeps method and body, so authorization is the
// only header that should vanish.
TEST(Redirects, CredentialsStayWithTheirOrigin) {
  const auto from = view("https://api.example/a");
  for (std::string_view other :
       {"https://other.example/a", "http://api.example/a", "https://api.example:8443/a"}) {
    HttpRequest request = post_with_credentials();
    adapt_for_redirect(request, 307, from, view(other));
    EXPECT_EQ(request.headers, (std::vector<HttpHeader>{{"Content-Type", "application/json"},
                                                        {"Accept", "application/json"}}))
        << other;
  }
}

}  // namespace
}  // namespace dravik::core::net
