/*
 * Checks the embedded client files in two ways: by looking them up in their table directly, and by
 * comparing whole HTTP answers from a router running in a TestServer. Expected answers are built
 * from the same embedded bytes the server sends, so editing a client file leaves them valid, while
 * a changed or reordered header breaks them. The fixture's router has one API route and a guard
 * that lets requests through, so what that route does not answer comes from the fallback. The last
 * test follows the references inside the page itself, tying page, table and fallback together.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <string>

#include "server/web/http/client_assets.hpp"
#include "server/web/routing/router.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using web::routing::Method;
using web::routing::RouteGroup;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "application/javascript; charset=utf-8";

// An unknown path gives an empty view instead of a failure, so a mistyped path in an expectation
// shows up as Content-Length: 0 in the comparison.
std::string_view asset_bytes(std::string_view path) {
  const auto* asset = web::http::lookup_static_asset(web::http::embedded_client_assets(), path);
  return asset == nullptr ? std::string_view() : asset->bytes;
}

// The exact head of a client file: the six headers in their order.
std::string asset_head(std::string_view type, std::size_t length) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nCache-Control: no-cache, must-revalidate\r\n"
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: {}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
      type, web::http::kClientContentSecurityPolicy, length);
}

std::string asset_answer(std::string_view type, std::string_view path) {
  return asset_head(type, asset_bytes(path).size()) + std::string(asset_bytes(path));
}

// The body is 9 bytes long. The HEAD case below cuts exactly those off to get the bare head, so
// both numbers change with the text.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 9\r\n\r\nNot found";

class ClientAssetsHttp : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, so a router that fails to build is reported by
  // throwing, which fails the test before a request is sent.
  ClientAssetsHttp() {
    web::routing::AdminRouterBuilder builder([](web::routing::RouteRequest&) -> boost::asio::awaitable<std::optional<web::http::Response>> {
      co_return std::nullopt;
    });
    builder.group(RouteGroup::Protected).get("/api/instances", [](web::routing::RouteRequest& request)
                                                                    -> boost::asio::awaitable<web::http::Reply> {
      co_return text_reply("instances", request.message.version());
    });
    auto router = builder.build({.cloud_mode = false, .assets = web::http::client_asset_server(web::http::embedded_client_assets())});
    if (!router) throw std::runtime_error(router.error());
    server_ = std::make_unique<TestServer>((*router)->service());
  }

  std::string ask(std::string_view method, std::string_view target) {
    return exchange(server_->port(), fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", method, target));
  }

  std::unique_ptr<TestServer> server_;
};

TEST(ClientAssetTable, HoldsThePageAndItsScriptsWithTheirTypes) {
  const auto table = web::http::embedded_client_assets();
  ASSERT_FALSE(table.empty());
  // Compares pointers, so both names must lead to the same entry. Two nulls would pass here, but
  // the first case below rules that out.
  EXPECT_EQ(web::http::lookup_static_asset(table, "/"), web::http::lookup_static_asset(table, "/index.html"));
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", kHtml},
      {"/app.js", kScript},
      {"/js/core.js", kScript},
      {"/js/render.js", kScript},
      {"/js/vue.runtime.global.prod.js", kScript},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/custom.css", "text/css; charset=utf-8"},
      {"/dravik-icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const auto* asset = web::http::lookup_static_asset(table, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_FALSE(asset->bytes.empty()) << c.path;
  }
  // Byte for byte: no case folding, no trailing-slash folding, no decoding.
  for (std::string_view miss : {"/Index.html", "/app.js/", "/js/", "/app%2Ejs", "", "/js/core.jsx"}) {
    // The empty path is not taken for "/", and "/js/core.jsx" catches a lookup that matches by
    // prefix.
    EXPECT_EQ(web::http::lookup_static_asset(table, miss), nullptr) << miss;
  }
}

TEST(ClientAssetTable, ReplyPointsAtTheEmbeddedBytes) {
  const auto* asset = web::http::lookup_static_asset(web::http::embedded_client_assets(), "/js/render.js");
  ASSERT_NE(asset, nullptr);
  const web::http::Reply reply = web::http::static_asset_reply(*asset);
  ASSERT_TRUE(reply.constant_body.has_value());
  // Equal addresses, not just equal text, show that the reply refers to the embedded bytes without
  // copying them.
  EXPECT_EQ(reply.constant_body->data(), asset->bytes.data());
  EXPECT_EQ(reply.constant_body->size(), asset->bytes.size());
  EXPECT_TRUE(reply.response.body().empty());
}

TEST_F(ClientAssetsHttp, AnswersByTheFallbackTable) {
  const std::string page = asset_answer(kHtml, "/index.html");
  struct Case {
    const char* method;
    const char* target;
    std::string expected;
  };
  // The slash decides: "/api" and "/files" get the page, "/api/" and "/files/nothing" a 404. A
  // files segment counts in first place or after "/25565", not after "/a/b". The query is ignored
  // when the file is looked up, and HEAD gets a head for "/" but a 404 for "/app.js".
  const Case cases[] = {
      {"GET", "/", page},
      {"GET", "/index.html", page},
      {"GET", "/app.js?v=2", asset_answer(kScript, "/app.js")},
      {"GET", "/instances/abc", page},
      {"GET", "/js/", page},
      {"GET", "/Index.html", page},
      {"GET", "/api", page},
      {"GET", "/apix", page},
      {"GET", "/api/", kNotFound},
      {"GET", "/api/nothing-here", kNotFound},
      // The launcher's downloads: a name no route serves is missing, not the page.
      {"GET", "/files/mods/a/b", kNotFound},
      {"GET", "/files/nothing", kNotFound},
      {"GET", "/25565/files/mods/a/b", kNotFound},
      {"GET", "/files", page},
      {"GET", "/filesx/a", page},
      {"GET", "/a/b/files/x", page},
      {"HEAD", "/app.js", kNotFound.substr(0, kNotFound.size() - 9)},
      {"POST", "/instances/abc", kNotFound},
      {"HEAD", "/", asset_head(kHtml, asset_bytes("/index.html").size())},
      // A routed API path with another method is the router's 405.
      {"DELETE", "/api/instances",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.method, c.target), c.expected) << c.method << " " << c.target;
  }
}

// The page names its scripts and style sheets by absolute paths, so it loads
// whole from any depth of the fallback: each one is a client file of its type.
TEST_F(ClientAssetsHttp, PageLoadsItsFilesFromAnyDepth) {
  // A std::string copy, since sregex_iterator walks string iterators. It must outlive the loop
  // because the matches point into it.
  const std::string page(asset_bytes("/index.html"));
  EXPECT_EQ(ask("GET", "/a/b/c"), asset_answer(kHtml, "/index.html"));
  const std::regex reference(R"re((?:src|href)="([^"]+)")re");
  int references = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it, ++references) {
    const std::string path = (*it)[1];
    // From /a/b/c a relative app.js would ask for /a/b/app.js, where the fallback answers 200 with
    // the page instead of the script.
    ASSERT_TRUE(path.starts_with("/")) << path;
    const auto* asset = web::http::lookup_static_asset(web::http::embedded_client_assets(), path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(ask("GET", path), asset_answer(asset->content_type, path)) << path;
  }
  // Guards against an empty pass: if the pattern stopped matching, the loop would check nothing.
  EXPECT_GE(references, 10);
}

}  // namespace
}  // namespace dravik::tests
