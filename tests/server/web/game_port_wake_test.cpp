// Sleeping instances behind the game port: the local status answer, the
// wake on a ticketed login and its time limit.
#include <gtest/gtest.h>

#include "server/multiplexer/detector.hpp"
#include "tests/server/web/game_port_fixture.hpp"

namespace dravik::tests {
namespace {

namespace mux = server::multiplexer;

class GamePortWakeTest : public GamePortFixture {};

TEST_F(GamePortWakeTest, SleepingInstanceAnswersStatusWithTheClientsProtocol) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const auto id = sleeping_instance("Dozing");
  for (std::int32_t protocol : {767, -1}) {
    EXPECT_EQ(sleeping_status(public_port_, protocol), mux::build_sleeping_status_json(protocol));
  }
  EXPECT_FALSE(state_.instances->is_instance_running(id)) << "a status request wakes nothing";
}

TEST_F(GamePortWakeTest, TicketedLoginWakesTheInstanceAndReachesIt) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.modes.slow_start_ms = 300;  // the player is held while it boots
  const auto id = sleeping_instance("Dozing", setup);

  auto refused = FakePlayer::join(public_port_, "Alex", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().disconnect_json, mux::build_client_required_message("127.0.0.1"));
  EXPECT_FALSE(state_.instances->is_instance_running(id));

  // The ticket alone, so the login (not the join intent) wakes it.
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  auto player = FakePlayer::join(public_port_, "Alex", 30s);
  ASSERT_TRUE(player) << player.error().message;
  // The fake logs a player in only after a handshake and a Login Start as the
  // first bytes of its connection.
  EXPECT_EQ(recorded_logins(server_dir(id)), std::vector<std::string>{"Alex"});
  EXPECT_TRUE(state_.instances->is_instance_running(id));
}

TEST_F(GamePortWakeTest, TransferWithoutTicketToASleepingInstanceIsRefused) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const auto id = sleeping_instance("Dozing");
  auto client = GameClient::connect(public_port_);
  ASSERT_TRUE(client);
  client->send(game_opening(767, "127.0.0.1", 3, "Alex"));
  auto received = client->read_until_closed(5s);
  EXPECT_EQ(received.bytes, mux::encode_string_packet(mux::build_client_required_message("127.0.0.1")));
  EXPECT_FALSE(state_.instances->is_instance_running(id));
}

TEST_F(GamePortWakeTest, InstanceThatNeverListensEndsTheWakeWithTheTimeoutMessage) {
  start_panel([](mux::MultiplexerContext& context) { context.timings.wake_limit = 1s; });
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.modes.no_listen = true;
  sleeping_instance("Deaf", setup);
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  auto player = FakePlayer::join(public_port_, "Alex", 15s);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().disconnect_json, mux::build_wake_timeout_message()) << player.error().message;
}

TEST_F(GamePortWakeTest, LoginRightAfterTheJoinIntentIsHeldWhileTheInstanceStarts) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.modes.slow_start_ms = 1500;  // still starting when the player connects
  const auto id = sleeping_instance("Dozing", setup);
  auto intent = call("POST", "/api/join-intent", nlohmann::json{{"username", "Alex"}});
  ASSERT_EQ(intent.status, 200) << intent.text;
  EXPECT_TRUE(state_.instances->has_pending_join_intent(id));
  ASSERT_TRUE(eventually([&] { return state_.instances->phase(id) != server::instance::InstancePhase::stopped; }));
  auto player = FakePlayer::join(public_port_, "Alex", 30s);
  ASSERT_TRUE(player) << player.error().message;
  EXPECT_EQ(recorded_logins(server_dir(id)), std::vector<std::string>{"Alex"});
  EXPECT_FALSE(state_.instances->has_pending_join_intent(id));
}

}  // namespace
}  // namespace dravik::tests
