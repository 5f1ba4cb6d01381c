#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "server/net/cloud_mode.hpp"
#include "server/web/routing/route_adapters.hpp"
#include "server/web/routing/router.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using web::routing::Method;
using web::routing::RouteGroup;

// The caller's type is also the key under which handlers find the caller among the request's
// extensions.
struct FakeUser {
  std::string name;
};

// Lets in "Authorization: Bearer good" as alice; refuses everything else.
web::routing::RouteGuard fake_guard() {
  // The function returns either a caller, which guard_from attaches to the request for the
  // handlers, or the full refusal to send. The header's value must match exactly, while its name
  // is found in any letter case.
  return web::routing::guard_from<FakeUser>([](const web::http::Request& head) -> std::expected<FakeUser, web::http::Response> {
    auto header = head.find("Authorization");
    if (header == head.end() || header->value() != "Bearer good") {
      return std::unexpected(web::routing::plain_text_response(401, "Authentication required.", head.version()));
    }
    return FakeUser{"alice"};
  });
}

// A whole-request handler that takes the caller.
web::routing::RouteHandler whole_with_caller() {
  // The second function answers when no caller is attached, as on /unguarded/me, whose group has
  // no guard. Its text differs from the guard's refusal, so a test can tell which of the two
  // spoke.
  return web::routing::buffered_with<FakeUser>(
      [](web::http::Request request, web::http::ConnectionInfo, FakeUser user) -> boost::asio::awaitable<web::http::Response> {
        co_return text_reply("me " + user.name + " body=" + request.body(), request.version());
      },
      [](unsigned version) { return web::routing::plain_text_response(401, "Authentication required. Please log in.", version); });
}

// Answers its name, its parameters and the caller the guard attached.
web::routing::RouteHandler named(std::string name) {
  // The name is captured by copy, because the handler stays in the table long after this call. A
  // full answer reads "mod-delete filename=other.jar user=alice".
  return [name](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
    std::string text = name;
    for (const auto& param : request.params) text += fmt::format(" {}={}", param.name, param.value);
    // The lookup gives null on routes that no guard has passed, and the user is then left out of
    // the text.
    if (const auto* user = request.extensions.find<FakeUser>()) text += " user=" + user->name;
    co_return text_reply(text, request.message.version());
  };
}

web::routing::RouteHandler failing() {
  // It returns a 500 as an ordinary response and throws nothing, so the trace line expected later
  // comes from the status.
  return [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
    co_return web::routing::plain_text_response(500, "disk on fire", request.message.version());
  };
}

// A slice of the admin table with every kind of overlap it has.
web::routing::AdminRouterBuilder admin_table() {
  web::routing::AdminRouterBuilder builder(fake_guard());
  // The order of registration matters: the 405 answers list the allowed methods in it, across
  // groups too.
  builder.group(RouteGroup::Public).post("/api/auth/login", named("login"));
  builder.group(RouteGroup::Protected)
      .get("/api/config", named("get-config"))
      .route({Method::post, Method::put, Method::patch}, "/api/config", named("update-config"))
      .get("/api/mods/search", named("mod-search"))
      .del("/api/mods/:filename", named("mod-delete"))
      .get("/api/instances/:id", named("instance"))
      .post("/api/instances/:id/files/upload", named("upload"), web::routing::RouteOptions{web::routing::kNoBodyLimit})
      .post("/api/instances/import/analyze", named("import-analyze"))
      .del("/api/instances/import/:import_id", named("import-delete"))
      .post("/api/instances/:id/branding/icon", named("icon-upload"))
      .del("/api/instances/:id/branding/icon", named("icon-delete"))
      .get("/api/broken", failing())
      .post("/api/auth/me", whole_with_caller());
  builder.group(RouteGroup::Console).get("/api/console", named("console"));
  // The icon path appears here with GET and in the protected group with POST and DELETE, so
  // guarding has to go by method and not by path alone.
  builder.group(RouteGroup::ClientFacing)
      .get("/status", named("status"))
      .get("/:port/status", named("status"))
      .get("/:port/bom", named("bom"))
      .get("/files/configs/*path", named("config-file"))
      .get("/api/instances/:id/branding/icon", named("icon"))
      .post("/unguarded/me", whole_with_caller());
  return builder;
}

// No value means there is no such asset. The router then decides whether to fall back to the index
// page or answer 404.
std::optional<web::http::Reply> fake_assets(std::string_view path) {
  if (path != "/index.html" && path != "/app.js") return std::nullopt;
  web::http::Response asset = text_reply(path == "/app.js" ? "js" : "<html>");
  asset.set("Cache-Control", "no-cache, must-revalidate");
  return web::http::Reply(std::move(asset));
}

class RouterTable : public ::testing::Test {
 protected:
  void serve(web::routing::RootSettings settings) {
    // The table is built afresh for each test, so the settings are all that differs between
    // servers.
    auto router = admin_table().build(settings);
    ASSERT_TRUE(router.has_value()) << router.error();
    server_ = std::make_unique<TestServer>((*router)->service());
  }

  // The whole answer to one request on its own connection.
  std::string ask(std::string_view method, std::string_view target, bool token = false) {
    // Asking for the connection to close lets the answer be read to its end. Without `token` the
    // Authorization line is left out altogether.
    return exchange(server_->port(), fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}Connection: close\r\n\r\n", method,
                                                 target, token ? "Authorization: Bearer good\r\n" : ""));
  }

  std::unique_ptr<TestServer> server_;
};

// The Connection header is fixed in the text because ask() always requests the close.
std::string plain_reply(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                     status, body.size(), body);
}

// A 405 has an empty body and therefore no Content-Type.
std::string not_allowed(std::string_view allow) {
  return fmt::format("HTTP/1.1 405 Method Not Allowed\r\nAllow: {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                     allow);
}

// `token` decides whether the request carries the good token, and `expected` is the entire reply,
// head included.
struct Case {
  const char* method;
  const char* target;
  bool token;
  std::string expected;
};

TEST_F(RouterTable, RoutesGuardsAndAnswersAsTheTableSays) {
  // Default settings: no client files and no cloud mode, so unrouted paths get the plain 404.
  serve({});
  const std::string unauthorized = plain_reply("401 Unauthorized", "Authentication required.");
  // Two traces help when changing the matcher. POST /api/instances/import/files/upload first
  // follows the literal "import" and takes "files" as :import_id, but nothing there continues with
  // "upload"; it goes back and matches :id=import. PUT on the icon path finds the path but not the
  // method: without a token the guard answers 401, with one the 405 lists POST and DELETE from the
  // protected group before GET and HEAD from the client-facing one. A parameter or wildcard needs
  // at least one character, hence the 404 for paths ending in '/'.
  const Case cases[] = {
      // Groups: public, console and client-facing routes need no token.
      {"POST", "/api/auth/login", false, plain_reply("200 OK", "login")},
      {"GET", "/api/console", false, plain_reply("200 OK", "console")},
      {"GET", "/status", false, plain_reply("200 OK", "status")},
      {"GET", "/25565/status", false, plain_reply("200 OK", "status port=25565")},
      {"GET", "/files/configs/a/b%20c.toml", false, plain_reply("200 OK", "config-file path=a/b c.toml")},
      {"GET", "/api/config", false, unauthorized},
      {"GET", "/api/config", true, plain_reply("200 OK", "get-config user=alice")},
      {"POST", "/api/auth/me", true, plain_reply("200 OK", "me alice body=")},
      {"POST", "/unguarded/me", false, plain_reply("401 Unauthorized", "Authentication required. Please log in.")},
      // 405 lists the methods in registration order, HEAD after GET, and
      // sits behind the guard on protected paths.
      {"DELETE", "/api/config", false, unauthorized},
      {"DELETE", "/api/config", true, not_allowed("GET,HEAD,POST,PUT,PATCH")},
      {"GET", "/api/auth/login", false, not_allowed("POST")},
      // The literal wins whatever the method.
      {"DELETE", "/api/mods/search", true, not_allowed("GET,HEAD")},
      {"DELETE", "/api/mods/other.jar", true, plain_reply("200 OK", "mod-delete filename=other.jar user=alice")},
      // Matching compares the encoded path; the literal is not spelled %73earch.
      {"DELETE", "/api/mods/%73earch", true, plain_reply("200 OK", "mod-delete filename=search user=alice")},
      // Backtracking: nothing under the literal "import" has this shape.
      {"POST", "/api/instances/import/files/upload", true, plain_reply("200 OK", "upload id=import user=alice")},
      {"DELETE", "/api/instances/import/42", true, plain_reply("200 OK", "import-delete import_id=42 user=alice")},
      {"GET", "/api/instances/import", true, plain_reply("200 OK", "instance id=import user=alice")},
      {"GET", "/api/bom", false, plain_reply("200 OK", "bom port=api")},
      // One path served by two groups keeps each method's guard.
      {"GET", "/api/instances/7/branding/icon", false, plain_reply("200 OK", "icon id=7")},
      {"POST", "/api/instances/7/branding/icon", false, unauthorized},
      {"PUT", "/api/instances/7/branding/icon", false, unauthorized},
      {"PUT", "/api/instances/7/branding/icon", true, not_allowed("POST,DELETE,GET,HEAD")},
      // Parameters are decoded after matching; invalid UTF-8 is refused.
      {"GET", "/api/instances/a%20b", true, plain_reply("200 OK", "instance id=a b user=alice")},
      {"GET", "/api/instances/%FF", true, plain_reply("400 Bad Request", "Invalid URL: Invalid UTF-8 in `id`")},
      {"GET", "/api/instances/%FF", false, unauthorized},
      // Unrouted: never the guard, no trailing-slash redirect.
      {"GET", "/api/nothing-here", false, plain_reply("404 Not Found", "Not found")},
      {"GET", "/api/nothing-here", true, plain_reply("404 Not Found", "Not found")},
      {"GET", "/api/instances/", true, plain_reply("404 Not Found", "Not found")},
      {"GET", "/files/configs/", false, plain_reply("404 Not Found", "Not found")},
      // Without client files "/" is 404 too.
      {"GET", "/", false, plain_reply("404 Not Found", "Not found")},
      {"POST", "/", false, not_allowed("GET,HEAD")},
  };
  for (const auto& c : cases) {
    // The request is added to the failure message, as the loop alone would not show which row
    // failed.
    EXPECT_EQ(ask(c.method, c.target, c.token), c.expected) << c.method << " " << c.target;
  }
}

TEST_F(RouterTable, HeadAnswersTheHeadOfGet) {
  serve({});
  // The length is that of the body GET would send: "status port=25565" has 17 characters. No such
  // body may follow the blank line.
  EXPECT_EQ(ask("HEAD", "/25565/status"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 17\r\n\r\n");
  // HEAD goes through the same guard as GET; the 24 bytes are those of the refusal text that is
  // left out.
  EXPECT_EQ(ask("HEAD", "/api/config"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 24\r\n\r\n");
}

TEST_F(RouterTable, ServesTheClientOutsideCloudMode) {
  serve({.cloud_mode = false, .assets = fake_assets});
  const std::string index =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-cache, must-revalidate\r\nConnection: close\r\nContent-Length: 6\r\n\r\n<html>";
  EXPECT_EQ(ask("GET", "/"), index);
  // The assets do not know this path, so the index page is served and the client can do its own
  // routing.
  EXPECT_EQ(ask("GET", "/instances/42"), index);
  // The query is cut off before the asset is looked up, or "/app.js?v=1" would end up as the index
  // page.
  EXPECT_EQ(ask("GET", "/app.js?v=1"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Cache-Control: no-cache, must-revalidate\r\nConnection: close\r\nContent-Length: 2\r\n\r\njs");
  // Only reads fall back to the index page. Paths under /api do not, even for GET, so a caller of
  // the API gets a 404 and not HTML with status 200.
  EXPECT_EQ(ask("POST", "/instances/42"), plain_reply("404 Not Found", "Not found"));
  EXPECT_EQ(ask("GET", "/api/nothing-here"), plain_reply("404 Not Found", "Not found"));
}

TEST_F(RouterTable, CloudModeAnswersJsonForEverythingUnrouted) {
  // The assets are passed on purpose: cloud mode must win over them, even for "/".
  serve({.cloud_mode = true, .assets = fake_assets});
  const std::string cloud =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 68\r\n\r\n"
      R"json({"daemon":"Dravik Cloud Node Daemon (Headless)","error":"Not Found"})json";
  EXPECT_EQ(ask("GET", "/"), cloud);
  EXPECT_EQ(ask("GET", "/instances/42"), cloud);
  EXPECT_EQ(ask("POST", "/api/nothing-here"), cloud);
  // Registered routes answer as usual in cloud mode, guard included; only the fallback changes.
  EXPECT_EQ(ask("GET", "/status"), plain_reply("200 OK", "status"));
  EXPECT_EQ(ask("GET", "/api/config", true), plain_reply("200 OK", "get-config user=alice"));
}

TEST_F(RouterTable, TracesFailuresAtErrorLevel) {
  // Created before the server starts, so that it is in place for the lines logged while the
  // requests run.
  LogCapture capture;
  serve({});
  EXPECT_EQ(ask("GET", "/api/broken", true), plain_reply("500 Internal Server Error", "disk on fire"));
  // The reply is not needed, only its effect on the log: a 401 is a refusal and must not be traced
  // as a failure.
  ask("GET", "/api/config", false);
  const std::string lines = capture.lines();
  // The searched text stops at "latency=" because the time differs on each run.
  EXPECT_NE(lines.find("ERROR dravik_server::web::trace: request{method=GET uri=/api/broken version=HTTP/1.1}: "
                       "response failed classification=Status code: 500 latency="),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("uri=/api/config"), std::string::npos) << lines;
}

TEST(RouterBuild, RefusesFaultyTables) {
  struct BuildCase {
    const char* pattern_a;
    const char* pattern_b;
    const char* error;
  };
  // The first pattern of each pair is valid and the second brings the fault, either alone or
  // against the first. Errors begin with the group's name, which tells the reader where to look.
  const BuildCase cases[] = {
      {"/api/x", "/api/x", "Route table 'protected': GET /api/x is registered twice"},
      {"/api/:id", "/api/:name", "Route table 'protected': Route pattern '/api/:name' names its parameters unlike "
                                 "an earlier pattern of the same shape"},
      {"/api/x", "api/y", "Route table 'protected': Route pattern 'api/y' does not start with '/'"},
      {"/api/x", "/api/*rest/more", "Route table 'protected': Route pattern '/api/*rest/more' has '*' before its "
                                    "last segment"},
      {"/api/x", "/api//y", "Route table 'protected': Route pattern '/api//y' has an empty segment"},
  };
  for (const auto& c : cases) {
    web::routing::AdminRouterBuilder builder(fake_guard());
    // Registering a faulty pattern reports nothing yet; the error comes out of build(), so the
    // calls can be chained.
    builder.group(RouteGroup::Protected).get(c.pattern_a, named("a")).get(c.pattern_b, named("b"));
    auto router = builder.build({});
    ASSERT_FALSE(router.has_value()) << c.pattern_b;
    EXPECT_EQ(router.error(), c.error);
  }
  // The same method on one path from two groups is refused as well.
  web::routing::AdminRouterBuilder builder(fake_guard());
  // Each group is fine alone. The clash appears when both are put into one table, and the error
  // names the group registered second.
  builder.group(RouteGroup::Protected).get("/status", named("a"));
  builder.group(RouteGroup::ClientFacing).get("/status", named("b"));
  auto router = builder.build({});
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error(), "Route table 'client-facing': GET /status is registered twice");
}

TEST(CloudMode, EnvironmentOverridesTheSetting) {
  struct EnvCase {
    std::optional<std::string> value;
    bool configured;
    bool expected;
  };
  // A readable value decides alone: "TRUE" turns the mode on whatever its letter case, and "yes"
  // turns it off even when the setting says on. Spaces are not trimmed, so " true" counts as off.
  // A value that is not valid UTF-8, like the single byte ff, is treated as unset and leaves the
  // setting in force.
  const EnvCase cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true},  {"TRUE", false, true},
      {"1", false, true},           {"yes", true, false},        {"", true, false},
      {"\xff", true, true},         {" true", false, false},
  };
  for (const auto& c : cases) {
    // The environment is passed in as a function, so the test leaves the real one alone. Any other
    // variable name reads as unset, which would make the "TRUE" row fail if the wrong one were
    // asked for.
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      return name == "DRAVIK_CLOUD_ENABLED" ? c.value : std::nullopt;
    };
    EXPECT_EQ(server::net::cloud_mode_enabled(c.configured, env), c.expected) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace dravik::tests
