/*
 * Pins the exact text of the session and removal cookies and of HTTP dates, and checks how a
 * cookie is found in a request.
 */
#include <gtest/gtest.h>

#include "server/web/http/http_date.hpp"
#include "server/web/guard/session_cookie.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t unix_seconds) { return system_clock::time_point(std::chrono::seconds(unix_seconds)); }

TEST(SessionCookieTest, AttributesInTheirOrder) {
  EXPECT_EQ(web::guard::session_cookie("a.b.c"), "dravik_session=a.b.c; HttpOnly; SameSite=Strict; Secure; Path=/");
}

// 1'700'000'000 is 14 Nov 2023 22:13:20 GMT, and 365 days earlier gives the expected date.
TEST(SessionCookieTest, RemovalIsBackdatedAYear) {
  EXPECT_EQ(web::guard::session_removal_cookie(at(1'700'000'000)),
            "dravik_session=; Path=/; Max-Age=0; Expires=Mon, 14 Nov 2022 22:13:20 GMT");
}

TEST(HttpDateTest, ImfFixdate) {
  EXPECT_EQ(web::http::format_http_date(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Part of a second is dropped: 999 ms past the epoch still shows 00.
  EXPECT_EQ(web::http::format_http_date(at(0) + std::chrono::milliseconds(999)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::http::format_http_date(at(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(web::http::format_http_date(at(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(SessionCookieTest, FindsTheFirstPairOfThatName) {
  web::http::Request request{boost::beast::http::verb::get, "/", 11};
  request.insert(boost::beast::http::field::cookie, "a=1;b; dravik_session = v=1 ; dravik_session=second");
  // Blanks around name and value are cut, but the value keeps its own equals sign, so "
  // dravik_session = v=1 " gives "v=1".
  EXPECT_EQ(web::guard::find_request_cookie(request, "dravik_session"), "v=1");
  // A name without an equals sign counts as absent.
  EXPECT_EQ(web::guard::find_request_cookie(request, "b"), std::nullopt);
  EXPECT_EQ(web::guard::find_request_cookie(request, "a"), "1");
}

}  // namespace
}  // namespace dravik::tests
