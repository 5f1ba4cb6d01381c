/*
 * Checks how the head of an HTTP request is rewritten so that it carries the client's address in a
 * header of our own. Lines the client sent under that header name are dropped and a single new one
 * is added at the end of the head. Connection is replaced by close unless the request is a
 * WebSocket upgrade. Bytes after the head pass through unchanged, and a head that has not ended
 * yet gives no result.
 */
#include "server/multiplexer/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::server::multiplexer {
namespace {

// The expected output is everything, the head and whatever follows it; nullopt means that the head
// has not ended.
struct HeadCase {
  std::string name;
  std::string in;
  std::optional<std::string> out;
};

class HeadRewriteTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadRewriteTable, NamesTheRealClientOnce) {
  // Comparing the optionals covers both outcomes: a missing result matches only a row that expects
  // nullopt.
  EXPECT_EQ(rewrite_http_head(GetParam().in, "203.0.113.9"), GetParam().out) << GetParam().name;
}

// The head ends at the first CR LF CR LF, and its lines are written back with CR LF even if they
// came with bare line feeds. Connection is kept only when three things meet: the method is GET,
// Upgrade says websocket in any case, and Connection lists upgrade. So "keep-alive, Upgrade" stays
// as sent, while the same request by POST loses the line and gets close. A stray CR makes the
// value "websocket\r", which does not match.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadRewriteTable,
    ::testing::Values(
        HeadCase{"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: a\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: close\r\n\r\n"},
        HeadCase{"bare line feeds", "GET / HTTP/1.1\nHost: a\nAccept: */*\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"spoofed header in any case",
                 "GET / HTTP/1.1\r\nx-DRAVIK-real-ip: 127.0.0.1\r\nHost: a\r\nX-Dravik-Real-IP:1.1.1.1\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: a\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: close\r\n\r\n"},
        HeadCase{"keep-alive replaced", "POST /x HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
                 "POST /x HTTP/1.1\r\nContent-Length: 2\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\nhi"},
        HeadCase{"websocket upgrade keeps its connection",
                 "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
                 "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nX-Dravik-Real-IP: "
                 "203.0.113.9\r\n\r\n"},
        HeadCase{"upgrade without connection token is no upgrade",
                 "GET /ws HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n",
                 "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"upgrade by post is no upgrade",
                 "POST /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
                 "POST /ws HTTP/1.1\r\nUpgrade: websocket\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"space before colon stays", "GET / HTTP/1.1\r\nX-Dravik-Real-IP : 1.1.1.1\r\n\r\n",
                 "GET / HTTP/1.1\r\nX-Dravik-Real-IP : 1.1.1.1\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        // A blank line inside the head must not end it before the added lines.
        HeadCase{"blank line dropped", "GET / HTTP/1.1\n\nGET /admin HTTP/1.1\r\n\r\n",
                 "GET / HTTP/1.1\r\nGET /admin HTTP/1.1\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"second request untouched",
                 "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nX-Dravik-Real-IP: 1.1.1.1\r\n\r\n",
                 "GET / HTTP/1.1\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: close\r\n\r\nGET / "
                 "HTTP/1.1\r\nX-Dravik-Real-IP: 1.1.1.1\r\n\r\n"},
        // A CR left before a line's CR LF belongs to its value, on the last line as on any other.
        HeadCase{"stray CR on the last line", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\r\n\r\n",
                 "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"stray CR on a middle line", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\r\nConnection: Upgrade\r\n\r\n",
                 "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\r\nX-Dravik-Real-IP: 203.0.113.9\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"two bare line feeds never end a head", "GET / HTTP/1.1\nHost: a\n\n", std::nullopt},
        HeadCase{"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must differ, so "keep-alive
      // replaced" runs as keep_alive_replaced.
      std::string name = info.param.name;
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(HttpHead, IPv6ClientsAreWrittenWithoutBrackets) {
  auto rewritten = rewrite_http_head("GET / HTTP/1.1\r\n\r\n", "::1");
  ASSERT_TRUE(rewritten);
  // The line breaks on both sides pin the whole line: brackets around the address, or anything
  // after it, would make the search fail.
  EXPECT_NE(rewritten->find("\r\nX-Dravik-Real-IP: ::1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace dravik::server::multiplexer
