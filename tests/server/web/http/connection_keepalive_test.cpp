/*
 * Drives a real listener over raw sockets to check what happens to a connection between and around
 * requests: whether it stays open, what is read or dropped, which client address it keeps, when it
 * times out and how it turns into a WebSocket. Each test calls serve() first, because the server
 * does not exist before that, and then compares answers byte for byte. The handlers count their
 * runs in a shared counter, which shows whether a request was executed even when no answer to it
 * arrives. The relay port registry is shared between the server and those clients that play the
 * relay.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server/web/http/connection_client.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/router.hpp"
#include "server/web/http/websocket_upgrade.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using web::routing::RouteGroup;

// The length is computed from the body, so callers give only text. Header lines in `extra` land
// between Content-Type and Content-Length and must bring their own line ends, as in "Connection:
// close\r\n".
std::string plain(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Content-Length: {}\r\n\r\n{}", status,
                     extra, body.size(), body);
}

// Only the presence of an Authorization header counts, not its value. Returning nullopt lets the
// request go on to its handler; a response ends it there.
web::routing::RouteGuard token_guard() {
  return [](web::routing::RouteRequest& request) -> boost::asio::awaitable<std::optional<web::http::Response>> {
    if (request.message.find("Authorization") != request.message.end()) co_return std::nullopt;
    co_return web::routing::plain_text_response(401, "Authentication required.", request.message.version());
  };
}

// Answers one message and returns. as_tuple delivers errors as values, so a client that
// disconnects ends the coroutine quietly instead of by an exception.
boost::asio::awaitable<void> echo_once(web::http::WebSocketStream& socket) {
  boost::beast::flat_buffer buffer;
  auto [read_error, n] = co_await socket.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (read_error) co_return;
  socket.text(true);
  // A named local, because async_write only refers to the bytes: they must stay alive until the
  // awaited write is done.
  const std::string answer = "echo:" + boost::beast::buffers_to_string(buffer.data());
  co_await socket.async_write(boost::asio::buffer(answer), boost::asio::as_tuple(boost::asio::use_awaitable));
}

class Connections : public ::testing::Test {
 protected:
  // Builds the routes and starts the server, so it must run before a test touches server_. The
  // limits are the part tests vary; without an argument the listener's defaults apply.
  void serve(web::http::ListenerLimits limits = {}) {
    web::routing::AdminRouterBuilder builder(token_guard());
    // The answer carries the running count, so "hello 1" and "hello 2" show the order in which
    // requests ran.
    builder.group(RouteGroup::ClientFacing)
        .get("/hello",
             [this](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
               ++calls_;
               co_return text_reply(fmt::format("hello {}", calls_.load()), request.message.version());
             })
        .get("/who", [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
          co_return text_reply(server::net::address_text(web::http::client_address(request.connection)));
        });
    // The body is not there when the handler starts: buffer_body reads it into the message, and if
    // that fails its error is itself the reply. An Expect: 100-continue request depends on this
    // read to get its interim answer.
    builder.group(RouteGroup::Public)
        .post("/api/echo", [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
          if (auto body = co_await web::routing::buffer_body(request); !body) co_return std::move(body.error());
          co_return text_reply(request.message.body());
        });
    // The one route here that the tests see refused for a missing Authorization header. It counts
    // its runs too, so a body-reading or guard change that lets the handler run shows up in
    // calls_.
    builder.group(RouteGroup::Protected).post("/api/secret", [this](web::routing::RouteRequest&) -> boost::asio::awaitable<web::http::Reply> {
      ++calls_;
      co_return text_reply("secret");
    });
    // A request that is no valid upgrade gets the error as a normal HTTP reply; otherwise
    // echo_once takes over the socket after the handshake.
    builder.group(RouteGroup::Console).get("/api/console", [](web::routing::RouteRequest& request) -> boost::asio::awaitable<web::http::Reply> {
      auto upgrade = web::http::websocket_upgrade(request);
      if (!upgrade) co_return std::move(upgrade.error());
      co_return upgrade->accept(echo_once);
    });
    auto router = builder.build({});
    ASSERT_TRUE(router.has_value()) << router.error();
    server_ = std::make_unique<TestServer>((*router)->service(), limits, relay_ports_);
  }

  // Atomic because handlers change it while the test's own thread reads it.
  std::atomic<int> calls_{0};
  std::shared_ptr<server::net::RelayPortRegistry> relay_ports_ = std::make_shared<server::net::RelayPortRegistry>();
  // Declared last so that it is destroyed first: the handlers hold `this` and use calls_, which
  // must still exist while the server runs.
  std::unique_ptr<TestServer> server_;
};

TEST_F(Connections, PipelinedRequestsAreAnsweredInOrder) {
  serve();
  RawClient client(server_->port());
  // Both requests go out in one send, so the second is waiting before the first is answered.
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_response(), plain("200 OK", "hello 1"));
  EXPECT_EQ(client.read_response(), plain("200 OK", "hello 2"));
}

TEST_F(Connections, NothingIsReadAfterARequestThatClosesTheConnection) {
  serve();
  // Two ways to ask for a close: the explicit header, and HTTP/1.0, which closes unless keep-alive
  // is requested.
  const char* closing_heads[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /hello HTTP/1.0\r\n\r\n",
  };
  for (const char* head : closing_heads) {
    // Both rounds share one server and counter, and each expects "hello 1".
    calls_ = 0;
    RawClient client(server_->port());
    // The second request is already in the server's buffer; it must not run.
    client.send(std::string(head) + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello 1")) << answer;
    EXPECT_EQ(answer.find("hello 2"), std::string::npos);
    // Shows that the second request did not run at all, not merely that its answer was withheld.
    EXPECT_EQ(calls_, 1);
  }
}

TEST_F(Connections, Http10KeepAliveStaysOpen) {
  serve();
  RawClient client(server_->port());
  client.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // HTTP/1.0 closes by default, so the answer must state keep-alive. The HTTP/1.1 answer that
  // follows on the same connection carries no Connection header.
  EXPECT_EQ(client.read_response(),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
            "Content-Length: 7\r\n\r\nhello 1");
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_response(), plain("200 OK", "hello 2"));
}

TEST_F(Connections, GuardAnswersBeforeTheBodyIsRead) {
  serve();
  RawClient client(server_->port());
  // A refused body small enough to drop is drained; the connection goes on.
  client.send(fmt::format("POST /api/secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{}",
                          std::string(100000, 'b')));
  EXPECT_EQ(client.read_response(), plain("401 Unauthorized", "Authentication required."));
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Also proves that the refused body was consumed to its end: leftover bytes would be parsed as
  // the start of this request.
  EXPECT_EQ(client.read_response(), plain("200 OK", "hello 1"));

  // A client waiting for "100 Continue" never gets it when refused; the
  // connection closes instead of waiting for a body that will not come.
  RawClient waiting(server_->port());
  waiting.send("POST /api/secret HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(waiting.read_all(), plain("401 Unauthorized", "Authentication required.", "Connection: close\r\n"));
  // The single run is the /hello above; neither refused request reached the secret handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(Connections, ContinueIsSentWhenTheBodyIsWanted) {
  serve();
  RawClient client(server_->port());
  // Only the head is sent. The five body bytes wait until the interim answer has arrived.
  client.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string interim;
  // Reads a byte at a time to stop exactly at the blank line, leaving the final answer untouched
  // for read_response.
  while (!interim.ends_with("\r\n\r\n")) {
    char byte;
    ASSERT_EQ(::recv(client.fd(), &byte, 1, 0), 1);
    interim.push_back(byte);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("howdy");
  EXPECT_EQ(client.read_response(), plain("200 OK", "howdy"));
}

TEST_F(Connections, RelayedAddressIsTakenFromTheFirstRequestOnly) {
  serve();
  {
    // Passing relay_ports_ registers this client's port, which is what makes the server heed its
    // X-Dravik-Real-IP header.
    RawClient relay(server_->port(), 10s, relay_ports_);
    relay.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 203.0.113.5\r\n\r\n");
    EXPECT_EQ(relay.read_response(), plain("200 OK", "203.0.113.5"));
    relay.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 198.51.100.7\r\n\r\n");
    EXPECT_EQ(relay.read_response(), plain("200 OK", "203.0.113.5"));
    relay.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(relay.read_response(), plain("200 OK", "203.0.113.5"));
  }
  {
    // The reverse case: a first request without the header settles the address as the socket's
    // own, and a later header cannot change it.
    RawClient relay(server_->port(), 10s, relay_ports_);
    relay.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(relay.read_response(), plain("200 OK", "127.0.0.1"));
    relay.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 198.51.100.7\r\n\r\n");
    EXPECT_EQ(relay.read_response(), plain("200 OK", "127.0.0.1"));
  }
}

TEST_F(Connections, RelayHeaderIsIgnoredFromOtherLocalPrograms) {
  serve();
  // Loopback, but not a port the relay registered: any local program.
  RawClient other(server_->port());
  other.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 203.0.113.5\r\n\r\n");
  EXPECT_EQ(other.read_response(), plain("200 OK", "127.0.0.1"));
  // Once the relay's connection is closed its port no longer vouches.
  { RawClient relay(server_->port(), 10s, relay_ports_); }
  RawClient late(server_->port());
  late.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 203.0.113.5\r\n\r\n");
  EXPECT_EQ(late.read_response(), plain("200 OK", "127.0.0.1"));
  // The relay speaks from 127.0.0.1: the same port number on another
  // loopback address, bound while the relay's connection is open, is not it.
  RawClient relay(server_->port(), 10s, relay_ports_);
  RawClient impostor(server_->port(), 10s, nullptr, "127.0.0.9", relay.local_port());
  impostor.send("GET /who HTTP/1.1\r\nHost: x\r\nX-Dravik-Real-IP: 203.0.113.5\r\n\r\n");
  EXPECT_EQ(impostor.read_response(), plain("200 OK", "127.0.0.9"));
}

TEST_F(Connections, OversizedHeadIsRefused) {
  // The 2000-byte header value alone exceeds this limit.
  serve({.max_header_bytes = 1024});
  const std::string answer =
      exchange(server_->port(), fmt::format("GET /hello HTTP/1.1\r\nX-Big: {}\r\n\r\n", std::string(2000, 'a')));
  EXPECT_EQ(answer, plain("431 Request Header Fields Too Large", "Request Header Fields Too Large",
                          "Connection: close\r\n"));
  // After a head that cannot be parsed there is no telling where the next request starts, so the
  // connection closes here as well.
  EXPECT_EQ(exchange(server_->port(), "NOT HTTP\r\n\r\n"),
            plain("400 Bad Request", "Bad Request", "Connection: close\r\n"));
}

TEST_F(Connections, TimeoutsCountSilenceNotDuration) {
  serve({.idle_timeout = 300ms, .header_timeout = 600ms});
  // A body that keeps moving outlives the idle timeout several times over.
  RawClient slow(server_->port());
  slow.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  // Ten bytes at 100 ms take about a second, over three times the idle timeout, yet each gap is
  // only a third of it.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    slow.send("z");
  }
  EXPECT_EQ(slow.read_response(), plain("200 OK", "zzzzzzzzzz"));

  // A body that stops half-way is cut once it stayed silent for the idle timeout.
  const auto stalled_at = std::chrono::steady_clock::now();
  RawClient stalled(server_->port());
  stalled.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nzz");
  EXPECT_EQ(stalled.read_all().find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 3s);

  // A silent connection goes away after the idle timeout.
  const auto started = std::chrono::steady_clock::now();
  RawClient silent(server_->port());
  // An empty result means the server closed without sending an error answer.
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A head dribbled in byte by byte has header_timeout in all.
  RawClient dribbling(server_->port());
  const auto dribble_start = std::chrono::steady_clock::now();
  bool open = true;
  // Bytes come every 50 ms, well inside the 300 ms idle timeout, so only the 600 ms header timeout
  // can end this. A failed send means the server has closed; the 1.5 s check bounds the loop if it
  // has not.
  for (int i = 0; i < 40 && open; ++i) {
    open = dribbling.send("X");
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - dribble_start > 1500ms) break;
  }
  EXPECT_EQ(dribbling.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - dribble_start, 3s);
}

TEST_F(Connections, WebSocketUpgradeRefusalsAndHandoff) {
  serve();
  struct Refusal {
    std::string request;
    std::string answer;
  };
  const std::string ok_headers =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string close = "Connection: close\r\n";
  // Each GET passes the checks of the rows before it and fails the next: Connection, Upgrade,
  // version, key, then the HTTP version. "keep-alive, Upgrade" and "WebSocket" also show that the
  // values are matched within a list and without regard to case. Only the row that itself asks for
  // a close expects the close header.
  const Refusal refusals[] = {
      {"HEAD /api/console HTTP/1.1\r\n" + ok_headers,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n\r\n"},
      {"GET /api/console HTTP/1.1\r\nConnection: close\r\nUpgrade: websocket\r\n",
       plain("400 Bad Request", "Connection header did not include 'upgrade'", close)},
      {"GET /api/console HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n",
       plain("400 Bad Request", "`Upgrade` header did not include 'websocket'", "")},
      {"GET /api/console HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8\r\n",
       plain("400 Bad Request", "`Sec-WebSocket-Version` header did not include '13'", "")},
      {"GET /api/console HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
       plain("400 Bad Request", "`Sec-WebSocket-Key` header missing", "")},
      {"GET /api/console HTTP/1.0\r\n" + ok_headers,
       "HTTP/1.0 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 73\r\n\r\n"
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& refusal : refusals) {
    RawClient client(server_->port());
    // The requests in the table end after their last header line; this adds the blank line that
    // completes the head.
    client.send(refusal.request + "\r\n");
    const bool head = refusal.request.starts_with("HEAD");
    // The HEAD answer announces 28 bytes that are never sent, so only its head is read.
    EXPECT_EQ(head ? client.read_head() : client.read_response(), refusal.answer) << refusal.request;
  }

  RawClient client(server_->port());
  client.send("GET /api/console HTTP/1.1\r\nHost: x\r\n" + ok_headers + "\r\n");
  const std::string handshake = client.read_response();
  EXPECT_TRUE(handshake.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << handshake;
  // The accept value is derived from the key in ok_headers, so the two must change together.
  EXPECT_NE(handshake.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // A masked text frame "ping" (mask 0 keeps the payload readable).
  client.send(std::string("\x81\x84\0\0\0\0ping", 10));
  // Two header bytes plus the nine of "echo:ping"; frames from a server carry no mask.
  std::string frame(11, '\0');
  // TCP may deliver the frame in pieces, so reading goes on until all 11 bytes are in.
  for (std::size_t got = 0; got < frame.size();) {
    const ssize_t n = ::recv(client.fd(), frame.data() + got, frame.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // 0x81 is a final text frame and 0x09 its length. The literal is split because a hex escape
  // would swallow the "ec" of "echo" as further digits.
  EXPECT_EQ(frame, std::string("\x81\x09") + "echo:ping");
}

}  // namespace
}  // namespace dravik::tests
