/*
 * Checks which session token is taken from a request's headers and what verdict the guard gives on
 * it. One table tries the token search alone; verdict_for sends the same kind of request through
 * authenticate and folds the result into one string. That string depends on the fixture's world,
 * whose clock and sessions some tests change before they ask. The last test covers a handler that
 * is given no user.
 */
#include <gtest/gtest.h>

#include "server/web/guard/auth_guard.hpp"
#include "tests/server/web/controllers/auth/auth_world.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;
namespace http = boost::beast::http;

web::http::Request request_with(std::vector<std::pair<http::field, std::string>> headers,
                          http::verb method = http::verb::get) {
  web::http::Request request{method, "/api/auth/me", 11};
  // insert adds a second field of the same name beside the first, where set would replace it; the
  // rows with two Authorization or Cookie headers depend on that.
  for (auto& [name, value] : headers) request.insert(name, value);
  return request;
}

TEST(FindSessionTokenTest, BearerFirstThenCookie) {
  struct Case {
    const char* what;
    std::vector<std::pair<http::field, std::string>> headers;
    // nullopt means no token was found; an empty string is a token that was found and is left for
    // the session check to refuse.
    std::optional<std::string> token;
  };
  const auto auth = http::field::authorization;
  const auto cookie = http::field::cookie;
  // The scheme must be exactly "Bearer" and a space, and blanks around the token are cut. A blank
  // or non-ASCII bearer value gives way to the cookie. Only the first Authorization header is
  // read, so "Basic eA==" hides the later "Bearer late".
  const Case cases[] = {
      {"bearer", {{auth, "Bearer abc.def.ghi"}}, "abc.def.ghi"},
      {"bearer with blanks around", {{auth, "Bearer \t abc \t"}}, "abc"},
      {"bearer wins over the cookie", {{auth, "Bearer one"}, {cookie, "dravik_session=two"}}, "one"},
      {"only the first Authorization counts", {{auth, "Basic eA=="}, {auth, "Bearer late"}}, std::nullopt},
      {"blank bearer falls back to the cookie", {{auth, "Bearer    "}, {cookie, "dravik_session=two"}}, "two"},
      {"lower-case scheme", {{auth, "bearer abc"}}, std::nullopt},
      {"no space after the scheme", {{auth, "Bearerabc"}}, std::nullopt},
      {"non-ASCII header falls back", {{auth, "Bearer \xc3\xa9t\xc3\xa9"}, {cookie, "dravik_session=two"}}, "two"},
      {"cookie among others", {{cookie, "theme=dark; dravik_session=two ; lang=en"}}, "two"},
      {"cookie in a later header", {{cookie, "theme=dark"}, {cookie, "dravik_session=two"}}, "two"},
      {"empty cookie is a token", {{cookie, "dravik_session="}}, ""},
      {"cookie of another name", {{cookie, "xdravik_session=two"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(web::guard::find_session_token(request_with(c.headers)), c.token);
  }
}

class AuthenticateTest : public ::testing::Test {
 protected:
  // Gives "passes as admin" or, say, "401 Authentication required.", so that a single comparison
  // covers status and message.
  std::string verdict_for(std::vector<std::pair<http::field, std::string>> headers,
                          http::verb method = http::verb::get) {
    auto user = web::guard::authenticate(web::guard::AuthGuard{world.context.sessions, world.context.users},
                                  request_with(std::move(headers), method));
    if (user) return "passes as " + user->username;
    return std::to_string(user.error().status()) + " " + user.error().message();
  }
  static std::pair<http::field, std::string> bearer(const std::string& token) {
    return {http::field::authorization, "Bearer " + token};
  }
  static std::pair<http::field, std::string> cookie(const std::string& token) {
    return {http::field::cookie, "dravik_session=" + token};
  }

  AuthWorld world{{make_profile("other", "other password")}};
  // Must stay below world: members are initialized in the order of their declaration, and this one
  // is issued by world.
  std::string token = world.token_for("admin");
};

// Headers that yield no token are answered with "Authentication required."; a token that was found
// but fails, even an empty cookie, gets "Invalid or expired session."
TEST_F(AuthenticateTest, RefusalsCarryTheGuardsSentences) {
  EXPECT_EQ(verdict_for({bearer(token)}), "passes as admin");
  EXPECT_EQ(verdict_for({cookie(token)}), "passes as admin");
  EXPECT_EQ(verdict_for({{http::field::authorization, "bearer " + token}}), "401 Authentication required.");
  EXPECT_EQ(verdict_for({}), "401 Authentication required.");
  EXPECT_EQ(verdict_for({cookie("")}), "401 Invalid or expired session.");
  EXPECT_EQ(verdict_for({bearer(token + "x")}), "401 Invalid or expired session.");
  EXPECT_EQ(verdict_for({{http::field::authorization, "Bearer   "}, cookie(token)}), "passes as admin");
}

TEST_F(AuthenticateTest, ExpiredBearerIsFinalEvenWithAValidCookie) {
  // The fixture's token dates from before this jump of 43261 s. The fresh one must be issued after
  // it, or it would be expired as well.
  world.clock->advance(std::chrono::seconds(43200 + 61));
  const std::string fresh = world.token_for("admin");
  // The cookie steps in when the bearer value yields no token, not when that token is refused.
  EXPECT_EQ(verdict_for({bearer(token), cookie(fresh)}), "401 Invalid or expired session.");
  EXPECT_EQ(verdict_for({cookie(fresh)}), "passes as admin");
}

TEST_F(AuthenticateTest, RevokedAndVanished) {
  const auto caller = world.caller_of(token);
  world.context.sessions->revoke_session(caller.jti, caller.username, caller.exp);
  EXPECT_EQ(verdict_for({bearer(token)}), "401 Session has been revoked.");
  // A token can be issued for a name without an account, so the session checks pass and the
  // account lookup refuses it.
  EXPECT_EQ(verdict_for({bearer(world.token_for("nobody"))}), "401 Account no longer exists.");
}

TEST_F(AuthenticateTest, ACookieActsOnlyFromTheOwnOrigin) {
  struct Case {
    const char* what;
    http::verb method;
    bool by_cookie;
    std::vector<std::pair<http::field, std::string>> headers;
    const char* verdict;
  };
  const auto host = std::pair{http::field::host, std::string("127.0.0.1:8080")};
  const auto foreign = std::pair{http::field::origin, std::string("http://127.0.0.1:8123")};
  // GET passes by cookie even from another origin; the changing methods need the own Origin or a
  // same-origin fetch. A bearer token is exempt, since a browser does not attach it by itself as
  // it does a cookie.
  const Case cases[] = {
      {"cookie GET from another origin", http::verb::get, true, {host, foreign}, "passes as admin"},
      {"cookie POST from another origin", http::verb::post, true, {host, foreign}, "403 Cross-site request refused"},
      {"cookie POST without Origin", http::verb::post, true, {host}, "403 Cross-site request refused"},
      {"cookie POST, own origin", http::verb::post, true, {host, {http::field::origin, "http://127.0.0.1:8080"}},
       "passes as admin"},
      {"cookie DELETE, same-origin fetch", http::verb::delete_, true, {host, {http::field::sec_fetch_site, "same-origin"}},
       "passes as admin"},
      {"cookie PUT, same-site fetch", http::verb::put, true, {host, {http::field::sec_fetch_site, "same-site"}},
       "403 Cross-site request refused"},
      {"bearer POST from another origin", http::verb::post, false, {host, foreign}, "passes as admin"},
      {"bearer POST without Origin", http::verb::post, false, {host}, "passes as admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = c.headers;
    headers.push_back(c.by_cookie ? cookie(token) : bearer(token));
    EXPECT_EQ(verdict_for(headers, c.method), c.verdict);
  }
  // An unusable cookie is refused as before, from any page.
  EXPECT_EQ(verdict_for({host, foreign, cookie("x")}, http::verb::post), "401 Invalid or expired session.");
}

// A null pointer becomes an unauthorized error whose sentence differs from the guard's own; a
// present user is handed back unchanged.
TEST(RequireCurrentUserTest, HandlerReachedWithoutTheGuard) {
  const auto refused = web::guard::require_current_user(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), web::routing::ApiError::unauthorized("Authentication required. Please log in."));
  const auth::CurrentUser user{"admin", "id", 5};
  EXPECT_EQ(web::guard::require_current_user(&user), user);
}

}  // namespace
}  // namespace dravik::tests
