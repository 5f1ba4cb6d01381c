// Players through the public game port: join tickets, the launcher-required
// refusal and what reaches the game server.
#include <gtest/gtest.h>

#include "server/multiplexer/detector.hpp"
#include "tests/server/web/game_port_fixture.hpp"

namespace dravik::tests {
namespace {

namespace mux = server::multiplexer;

class GamePortLoginTest : public GamePortFixture {};

// The ticket is asked for as "STEVE" and used by "Steve", so its match ignores letter case, and
// one login uses it up.
TEST_F(GamePortLoginTest, TicketedLoginIsRelayedOnceAndTheNextIsRefused) {
  start_panel();
  // An ASSERT that fails inside start_panel returns only from that helper, so the test has to look
  // for the failure itself.
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.motd = "Behind the multiplexer";
  const auto id = running_instance("Survival", setup);

  // A status request needs no ticket and reaches the server itself.
  auto status = query_fake_status(public_port_, 5s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Behind the multiplexer"), std::string::npos) << *status;

  auto refused = FakePlayer::join(public_port_, "Steve", 5s);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().disconnect_json) << refused.error().message;
  // The refusal carries the address the client named in its handshake, so the expected text is
  // built from the same one.
  EXPECT_EQ(*refused.error().disconnect_json, mux::build_client_required_message("127.0.0.1"));

  auto intent = call("POST", "/api/join-intent", nlohmann::json{{"username", "STEVE"}});
  ASSERT_EQ(intent.status, 200) << intent.text;
  // The body is compared as raw text, which pins the order of the keys as well as the 300 seconds.
  EXPECT_EQ(intent.text, R"({"expiresInSeconds":300,"ok":true})");
  EXPECT_TRUE(state_.instances->has_pending_join_intent(id));

  auto player = FakePlayer::join(public_port_, "Steve", 10s);
  ASSERT_TRUE(player) << player.error().message;
  EXPECT_TRUE(eventually([&] { return recorded_logins(server_dir(id)) == std::vector<std::string>{"Steve"}; }));
  EXPECT_FALSE(state_.instances->has_pending_join_intent(id)) << "a relayed login clears the intent";

  // The first player is still connected here. Only the presence of a reason is checked, not its
  // text.
  auto again = FakePlayer::join(public_port_, "Steve", 5s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().disconnect_reason) << again.error().message;
  player->leave();
  EXPECT_EQ(recorded_logins(server_dir(id)), std::vector<std::string>{"Steve"});
}

struct RefusedOpening {
  std::string name;
  std::string bytes;
  bool launcher_message;  // else closed without a byte
};

// Each opening against an awake instance: none of them reaches the server.
TEST_F(GamePortLoginTest, OpeningsWithoutTicketOrHandshakeNeverReachTheServer) {
  // The deadline of 1 s lies well under the 5 s read below, so an opening that stays incomplete is
  // closed while the test still waits.
  start_panel([](mux::MultiplexerContext& context) { context.timings.detection_deadline = 1s; });
  ASSERT_FALSE(HasFatalFailure());
  const auto id = running_instance("Awake");
  // An explicit size lets a string hold a NUL: in the last row the prefix 0x20 announces 32 bytes,
  // but only one follows. In the row of 0xff bytes each one has its continuation bit set, so the
  // length does not end.
  const std::vector<RefusedOpening> openings{
      {"transfer without ticket", game_opening(767, "127.0.0.1", 3, "Alex"), true},
      {"login without ticket", game_opening(767, "127.0.0.1", 2, "Alex"), true},
      {"unparseable login start", game_opening(767, "127.0.0.1", 2) + fake_server::wire::frame(0x01, ""), true},
      {"junk", std::string("\x05\x07junkjunkjunk", 14), false},
      {"endless length", std::string(5000, '\xff'), false},
      {"handshake never finished", std::string("\x20\x00", 2), false},
  };
  for (const auto& opening : openings) {
    auto client = GameClient::connect(public_port_);
    ASSERT_TRUE(client) << opening.name;
    client->send(opening.bytes);
    auto received = client->read_until_closed(5s);
    EXPECT_TRUE(received.closed) << opening.name;
    if (opening.launcher_message) {
      // The whole stream is compared, so bytes after the one packet would fail too.
      EXPECT_EQ(received.bytes, mux::encode_string_packet(mux::build_client_required_message("127.0.0.1")))
          << opening.name;
    } else {
      EXPECT_EQ(received.bytes, "") << opening.name;
    }
  }
  EXPECT_TRUE(recorded_logins(server_dir(id)).empty());
}

// A length prefix no later byte can mend is closed at once, not held until
// the detection deadline (far off here).
TEST_F(GamePortLoginTest, MalformedLengthPrefixesAreClosedAtOnce) {
  // The read below gives up after 20 s, so a connection held for the 60 s deadline shows up as
  // still open.
  start_panel([](mux::MultiplexerContext& context) { context.timings.detection_deadline = 60s; });
  ASSERT_FALSE(HasFatalFailure());
  running_instance("Awake");
  // A VarInt of 32 bits takes at most five bytes, so a fifth byte with its continuation bit set is
  // already an error. In the second row ff ff ff ff 0f is a complete VarInt, 28 one bits and then
  // four more, which reads as -1.
  const std::vector<std::pair<std::string, std::string>> openings{
      {"varint_of_six_bytes", std::string(5, '\xff') + '\x01'},
      {"negative_packet_length", std::string("\xff\xff\xff\xff\x0f\x00", 6)},
  };
  for (const auto& [name, bytes] : openings) {
    auto client = GameClient::connect(public_port_);
    ASSERT_TRUE(client) << name;
    const auto sent = std::chrono::steady_clock::now();
    client->send(bytes);
    auto received = client->read_until_closed(20s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(received.closed) << name << ": still open after " << waited.count() << " ms";
    EXPECT_EQ(received.bytes, "") << name;
    // The row name becomes part of the property key, as in varint_of_six_bytes_ms, so it must be a
    // valid XML attribute name.
    RecordProperty(name + "_ms", std::to_string(waited.count()));
  }
}

TEST_F(GamePortLoginTest, RefusalNamesTheAddressBeforeItsNul) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  running_instance("Awake");
  // The sizes keep the NULs a plain literal would be cut at: 16 + 1 + 4 + 1 = 22 for the first
  // address. The part before the first NUL is shown in lower case; the second address starts with
  // its NUL, so that part is empty.
  for (const auto& [address, shown] : std::vector<std::pair<std::string, std::string>>{
           {std::string("Play.Example.org\0FML3\0", 22), "play.example.org"},
           {std::string("\0FML3", 5), ""}}) {
    auto refused = FakePlayer::join(public_port_, "Alex", 5s, true, address);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().disconnect_json) << refused.error().message;
    EXPECT_EQ(*refused.error().disconnect_json, mux::build_client_required_message(shown));
  }
}

TEST_F(GamePortLoginTest, GameRelaySilentBothWaysIsClosed) {
  // Long enough that a login on a busy machine is never taken for silence:
  // the fake server can take a few hundred milliseconds to answer it.
  start_panel([](mux::MultiplexerContext& context) { context.timings.relay_idle_limit = 2s; });
  ASSERT_FALSE(HasFatalFailure());
  running_instance("Quiet");
  ASSERT_TRUE(state_.join_tickets->issue("Steve"));
  auto player = FakePlayer::join(public_port_, "Steve", 10s);
  ASSERT_TRUE(player) << player.error().message;
  // The 10 s wait outlasts the 2 s idle limit. The relay ends by closing the connection without a
  // Disconnect packet, so an error is the expected result.
  auto ended = player->wait_disconnect(10s);
  ASSERT_FALSE(ended) << "the relay sent a Disconnect: " << *ended;
  EXPECT_EQ(ended.error(), "the peer closed the connection");
}

TEST_F(GamePortLoginTest, StatusOverIpv6LoopbackIsRelayed) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this host";
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.motd = "Reached over IPv6";
  running_instance("Six", setup);
  auto status = query_fake_status(public_port_, 5s, true, "127.0.0.1");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Reached over IPv6"), std::string::npos) << *status;
}

}  // namespace
}  // namespace dravik::tests
