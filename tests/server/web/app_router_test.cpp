// The admin router as start-up builds it, over its whole registered table.
#include "server/web/app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "tests/server/web/app_server_fixture.hpp"

namespace dravik::tests {
namespace {

using web::routing::Method;
using web::routing::RouteGroup;

// "/api/instances/:id/files/*path" -> "/api/instances/x/files/x".
std::string concrete(const std::string& pattern) {
  std::string path;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const auto slash = pattern.find('/', at + 1);
    std::string segment = pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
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

  std::string ask(const std::string& method, const std::string& target, std::string_view headers = {}) {
    return exchange(server_->port(),
                    fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Length: 0\r\n\r\n", method,
                                target, headers));
  }
};

TEST_F(AppRouterTest, EveryProtectedRouteRefusesAnAnonymousCallerBeforeAnythingElse) {
  auto builder = web::admin_routes(state_, {});
  const auto& entries = builder.group(RouteGroup::Protected).entries();
  ASSERT_GT(entries.size(), 20u);
  std::map<std::string, std::set<Method>> served;
  for (const auto& entry : entries) {
    for (Method method : entry.methods) {
      served[concrete(entry.pattern)].insert(method);
      const std::string reply = ask(method_name(method), concrete(entry.pattern));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << method_name(method) << " " << entry.pattern << "\n" << reply;
    }
  }
  // A method a protected path does not serve is still the guard's first.
  for (const auto& [path, methods] : served) {
    if (methods.contains(Method::delete_)) continue;
    EXPECT_TRUE(ask("DELETE", path).starts_with("HTTP/1.1 401")) << path;
  }
}

TEST_F(AppRouterTest, PublicGroupHoldsOnlyTheLoginJoinIntentAndWakeupAndUnknownApiPathsAre404) {
  auto builder = web::admin_routes(state_, {});
  std::vector<std::string> public_paths;
  for (const auto& entry : builder.group(RouteGroup::Public).entries()) public_paths.push_back(entry.pattern);
  EXPECT_EQ(public_paths,
            (std::vector<std::string>{"/api/auth/login", "/api/join-intent", "/api/instances/:id/join-intent",
                                      "/:port/api/join-intent", "/api/wakeup", "/:port/api/wakeup"}));

  EXPECT_TRUE(ask("GET", "/api/auth/login").starts_with("HTTP/1.1 405")) << ask("GET", "/api/auth/login");
  EXPECT_TRUE(ask("GET", "/api/nothing").starts_with("HTTP/1.1 404"));
  // The embedded browser client answers "/" and every other unrouted page.
  EXPECT_TRUE(ask("GET", "/").starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(ask("GET", "/instances/42"), ask("GET", "/"));
}

}  // namespace
}  // namespace dravik::tests
