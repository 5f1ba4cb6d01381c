// The admin router as start-up builds it, over its whole registered table.
#include "server/web/app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <set>

#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_store.hpp"
#include "server/auth/session_token.hpp"
#include "tests/server/web/app_server_fixture.hpp"
#include "tests/server/web/hostile_tokens.hpp"

namespace dravik::tests {
namespace {

using web::routing::Method;
using web::routing::RouteGroup;

// "/api/instances/:id/files/*path" -> "/api/instances/x/files/x".
std::string concrete(const std::string& pattern) {
  // Each pass takes one segment together with its leading slash, and a segment that is a parameter
  // or wildcard becomes "/x". "/:port/api/wakeup" splits into "/:port", "/api" and "/wakeup" and
  // comes out as "/x/api/wakeup".
  std::string path;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const auto slash = pattern.find('/', at + 1);
    std::string segment = pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Index 0 is the slash, so the marker sits at index 1. The size check keeps a lone "/" from
    // being read past its end.
    if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')) segment = "/x";
    path += segment;
    if (slash == std::string::npos) break;
    at = slash;
  }
  return path;
}

std::string method_name(Method method) { return std::string(boost::beast::http::to_string(method)); }

class AppRouterTest : public AppServerFixture {
 protected:
  void SetUp() override { start_app(); }

  // The extra headers are pasted in as they stand, so each one must bring its own CRLF. An empty
  // view leaves the request well formed.
  std::string ask(const std::string& method, const std::string& target, std::string_view headers = {}) {
    return exchange(server_->port(),
                    fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Length: 0\r\n\r\n", method,
                                target, headers));
  }
};

TEST_F(AppRouterTest, EveryProtectedRouteRefusesEveryUnusableTokenBeforeAnythingElse) {
  const auto secret = server::auth::JwtUtil::secret();
  ASSERT_FALSE(secret.empty());
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Issuing fills in the claims, and revoking needs the id, name and expiry from them. The token
  // is therefore genuine in every respect except that its session was ended.
  server::auth::Claims claims;
  const std::string revoked = server::auth::issue_session_token(*state_.sessions, "admin", claims);
  state_.sessions->revoke_session(claims.jti, claims.sub, claims.exp);
  struct Caller {
    const char* what;
    std::string token;  // none when empty
    std::string_view refusal;
  };
  const Caller callers[] = {
      {"no token", "", "Authentication required."},
      {"expired", expired_token("admin", secret, now), kInvalidSession},
      {"revoked", revoked, kRevokedSession},
      {"signed with another key", foreign_key_token("admin", now), kInvalidSession},
      {"unsigned, alg none", unsigned_token("admin", now), kInvalidSession},
      {"no such account", server::auth::issue_session_token(*state_.sessions, "ghost"), "Account no longer exists."},
  };

  // This second builder is used only to read the route table; the requests go to the router
  // already being served. It stays a named local because the entries may refer into it.
  auto builder = web::admin_routes(state_, {});
  const auto& entries = builder.group(RouteGroup::Protected).entries();
  // An empty or nearly empty table would let the loops below pass without testing anything.
  ASSERT_GT(entries.size(), 20u);
  // Keyed by the concrete path, so entries that share a path pool their methods, even when their
  // patterns differ only in a parameter's name.
  std::map<std::string, std::set<Method>> served;
  for (const auto& entry : entries) {
    for (Method method : entry.methods) served[concrete(entry.pattern)].insert(method);
  }
  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.what);
    const std::string headers = caller.token.empty() ? "" : fmt::format("Authorization: Bearer {}\r\n", caller.token);
    // Starting at the blank line that ends the headers, the match covers the whole body, so extra
    // text before the refusal would fail too.
    const std::string expected = fmt::format("\r\n\r\n{}", caller.refusal);
    for (const auto& entry : entries) {
      for (Method method : entry.methods) {
        const std::string reply = ask(method_name(method), concrete(entry.pattern), headers);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 401") && reply.ends_with(expected))
            << method_name(method) << " " << entry.pattern << "\n" << reply;
      }
    }
    // A method a protected path does not serve is still the guard's first.
    for (const auto& [path, methods] : served) {
      // Paths that do serve DELETE were already asked in the loop above.
      if (methods.contains(Method::delete_)) continue;
      const std::string reply = ask("DELETE", path, headers);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401") && reply.ends_with(expected)) << path << "\n" << reply;
    }
  }
}

TEST_F(AppRouterTest, PublicGroupHoldsOnlyTheLoginJoinIntentAndWakeupAndUnknownApiPathsAre404) {
  auto builder = web::admin_routes(state_, {});
  // Paths are kept in the order they were registered, so the comparison below also notices a
  // reordering.
  std::vector<std::string> public_paths;
  for (const auto& entry : builder.group(RouteGroup::Public).entries()) public_paths.push_back(entry.pattern);
  EXPECT_EQ(public_paths,
            (std::vector<std::string>{"/api/auth/login", "/api/join-intent", "/api/instances/:id/join-intent",
                                      "/:port/api/join-intent", "/api/wakeup", "/:port/api/wakeup"}));

  EXPECT_TRUE(ask("GET", "/api/auth/login").starts_with("HTTP/1.1 405")) << ask("GET", "/api/auth/login");
  EXPECT_TRUE(ask("GET", "/api/nothing").starts_with("HTTP/1.1 404"));
  // The embedded browser client answers "/" and every other unrouted page.
  EXPECT_TRUE(ask("GET", "/").starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  // The complete replies are compared, headers included, so a page address the client handles
  // itself gets exactly what "/" gets.
  EXPECT_EQ(ask("GET", "/instances/42"), ask("GET", "/"));
}

}  // namespace
}  // namespace dravik::tests
