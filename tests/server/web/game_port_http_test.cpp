// HTTP on a game port reaches the admin listener, which learns the real
// client from the relay and from nobody else.
#include <gtest/gtest.h>

#include "server/auth/rate_limiter.hpp"
#include "tests/server/web/game_port_fixture.hpp"

namespace dravik::tests {
namespace {

namespace mux = server::multiplexer;

// Requests are written out as raw text and sent either to the multiplexer's public port or
// straight to the admin listener, so the two ways can be compared.
class GamePortHttpTest : public GamePortFixture {
 protected:
  // The whole answer to `request` sent on `port` (the request closes the connection).
  static std::string exchange_on(std::uint16_t port, const std::string& request, bool ipv6 = false) {
    auto client = GameClient::connect(port, ipv6);
    if (!client) return "no connection";
    client->send(request);
    // Returns when the peer closes or after ten seconds, with whatever has arrived by then; the
    // caller is not told which of the two it was.
    return client->read_until_closed(10s).bytes;
  }

  // extra_headers goes in as it is, so each header in it must bring its own line end. The request
  // asks for keep-alive, so a close after the answer is the server side's doing.
  static std::string post_json(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: play.example.org\r\n{}Content-Type: application/json\r\n"
                       "Content-Length: {}\r\nConnection: keep-alive\r\n\r\n{}",
                       path, extra_headers, body.size(), body);
  }

  static int status_of(const std::string& response) {
    // In "HTTP/1.1 200 OK" the code starts at index 9. An empty reply gives 0, which matches no
    // expected status.
    return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
  }
};

TEST_F(GamePortHttpTest, TheAdminInterfaceAnswersOnThePublicPort) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto relayed = exchange_on(public_port_, request);
  const auto direct = exchange_on(server_->port(), request);
  EXPECT_EQ(status_of(relayed), 401) << relayed;
  // Compared from the blank line on, since headers may differ between the two ways.
  EXPECT_EQ(relayed.substr(relayed.find("\r\n\r\n")), direct.substr(direct.find("\r\n\r\n")));
  EXPECT_EQ(status_of(exchange_on(public_port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
            status_of(exchange_on(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
}

TEST_F(GamePortHttpTest, LimitersKeyTheRealClientAndIgnoreASpoofedHeader) {
  // The limits allow two join intents and one login per client. A window of an hour keeps the
  // counts from expiring while the test runs.
  start_panel({}, [](server::AppState& state) {
    state.wake_limiter = std::make_shared<server::auth::RateLimiter>(server::auth::RateLimit{std::chrono::hours(1), 2});
    state.login_limiter =
        std::make_shared<server::auth::RateLimiter>(server::auth::RateLimit{std::chrono::hours(1), 1});
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::string intent = R"({"username":"Steve"})";
  // Were the header believed, each request would have a key of its own. Both count against one
  // client instead and use up its two, so the third gets 429.
  for (const char* spoofed : {"10.0.0.1", "10.0.0.2"}) {
    const auto headers = fmt::format("X-Dravik-Real-IP: {}\r\n", spoofed);
    EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/join-intent", intent, headers))), 200);
  }
  // The relayed requests counted against 127.0.0.1, as a direct local one does.
  EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/join-intent", intent, "x-dravik-real-ip: 10.0.0.3\r\n"))),
            429);
  const auto direct = exchange_on(server_->port(), post_json("/api/join-intent", intent) );
  EXPECT_EQ(status_of(direct), 429) << direct;

  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this host";
  EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/join-intent", intent), true)), 200);
  const std::string wrong = R"({"username":"admin","password":"wrong-password"})";
  EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/auth/login", wrong), true)), 401);
  EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/auth/login", wrong), true)), 429);
  EXPECT_EQ(status_of(exchange_on(public_port_, post_json("/api/auth/login", wrong))), 401) << "::1 has its own key";
}

TEST_F(GamePortHttpTest, RelayPortIsRegisteredOnlyWhileTheRelayRuns) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  auto client = GameClient::connect(public_port_);
  ASSERT_TRUE(client);
  const std::string body = R"({"username":"Steve"})";
  const auto request = post_json("/api/join-intent", body);
  // Holding back the last five bytes of the body keeps the relay open, which gives the check below
  // time to see its port registered.
  client->send(request.substr(0, request.size() - 5));
  EXPECT_TRUE(eventually([&] { return relay_ports_->size() == 1; }));
  client->send(request.substr(request.size() - 5));
  const auto answer = client->read_until_closed(10s);
  EXPECT_TRUE(answer.closed) << "the relayed request was made the last";
  EXPECT_EQ(status_of(answer.bytes), 200) << answer.bytes;
  client.reset();
  // An entry left behind could later match an unrelated connection that gets the same port number.
  EXPECT_TRUE(eventually([&] { return relay_ports_->size() == 0; }));
}

TEST_F(GamePortHttpTest, HttpIsRefusedWhenProxyingIsOffOrTheHeadNeverEnds) {
  // Shorter than the 5s reads below, so the close comes from the deadline before the client's own
  // wait ends.
  start_panel([](mux::MultiplexerContext& context) { context.timings.detection_deadline = 1s; });
  ASSERT_FALSE(HasFatalFailure());
  // Bare line feeds never end the head: refused once the deadline passes, never relayed as is.
  auto unfinished = GameClient::connect(public_port_);
  ASSERT_TRUE(unfinished);
  unfinished->send("GET / HTTP/1.1\nHost: x\n\n");
  auto received = unfinished->read_until_closed(5s);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");

  // Changed while the multiplexer runs: the next connection already follows the new setting.
  ASSERT_TRUE(state_.config->update_server_config([](server::config::ServerConfig& config) { config.http_proxy = false; }));
  auto client = GameClient::connect(public_port_);
  ASSERT_TRUE(client);
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  received = client->read_until_closed(5s);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
  EXPECT_EQ(relay_ports_->size(), 0u);
}

}  // namespace
}  // namespace dravik::tests
