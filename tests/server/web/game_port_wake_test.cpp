// Sleeping instances behind the game port: the local status answer, the
// wake on a ticketed login and its time limit.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <vector>

#include "server/multiplexer/detector.hpp"
#include "tests/server/log_capture.hpp"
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

// A failed wake must log its reason intact and leave the panel serving: the
// result of the wake was once destroyed twice (a reason longer than the
// short-string buffer then freed twice and logged freed bytes).
TEST_F(GamePortWakeTest, FailedWakeLogsItsWholeReasonAndThePanelServesOn) {
  const std::string reason = "The wake hook refused: nothing may start here while the disk is being checked";
  start_panel([&reason](mux::MultiplexerContext& context) {
    context.timings.wake_limit = 500ms;
    context.wake = [reason](std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(reason);
    };
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto id = sleeping_instance("Dozing");
  LogCapture capture;
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  auto player = FakePlayer::join(public_port_, "Alex", 15s);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().disconnect_json, mux::build_wake_timeout_message()) << player.error().message;
  EXPECT_NE(capture.lines().find(fmt::format("ERROR dravik_server::multiplexer::tcp: Wakeup failed for instance '{}': {}\n",
                                             id, reason)),
            std::string::npos)
      << capture.lines();
  EXPECT_EQ(sleeping_status(public_port_, 767), mux::build_sleeping_status_json(767)) << "the game port still answers";
  EXPECT_EQ(call("GET", "/api/instances/" + id).status, 200) << "the admin port still answers";
}

// A login cannot wake an instance that a backup holds: the player hears why
// at once and nothing starts.
TEST_F(GamePortWakeTest, WakeOfAMarkedInstanceIsRefusedWithTheBusySentence) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const auto id = sleeping_instance("Dozing");
  auto mark = state_.instances->mark_operation(id, server::instance::OperationKind::backup);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  auto player = FakePlayer::join(public_port_, "Alex", 15s);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().disconnect_json, mux::build_busy_message("Instance 'Dozing' is busy: backup in progress"))
      << player.error().message;
  EXPECT_EQ(mux::build_busy_message("x"), "{\"text\":\"\u00a7c[Dravik Cloud] x\"}");
  EXPECT_EQ(state_.instances->phase(id), server::instance::InstancePhase::stopped);
}

// The real start refusing (no EULA) goes the same way as a failing hook.
TEST_F(GamePortWakeTest, WakeWithoutEulaLogsTheLifecyclesReason) {
  start_panel([](mux::MultiplexerContext& context) { context.timings.wake_limit = 500ms; });
  ASSERT_FALSE(HasFatalFailure());
  const auto id = create_instance("No Eula");
  FakeServerSetup setup;
  setup.port = static_cast<std::uint16_t>(state_.instances->get_instance(id)->internal_mc_port);
  setup.write_eula = false;
  prepare_fake_server(server_dir(id), setup);
  state_.lifecycle->stop_instance(id, std::string("idle"));
  LogCapture capture;
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  auto player = FakePlayer::join(public_port_, "Alex", 15s);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().disconnect_json, mux::build_wake_timeout_message()) << player.error().message;
  const auto expected = fmt::format(
      "ERROR dravik_server::multiplexer::tcp: Wakeup failed for instance '{}': The Minecraft EULA has not been "
      "accepted for instance 'No Eula'. Accept it in the admin UI (Settings tab) first.\n",
      id);
  EXPECT_NE(capture.lines().find(expected), std::string::npos) << capture.lines();
  EXPECT_EQ(call("GET", "/api/instances/" + id).status, 200);
}

// Two ticketed logins at once: both see the instance asleep and both wake
// it; one start wins, the other is refused and its reason logged whole; the
// players are held and relayed.
TEST_F(GamePortWakeTest, TwoLoginsRacingToWakeOneInstanceAreRelayed) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  start_panel([arrived](mux::MultiplexerContext& context) {
    // Both wakes meet here before either reaches the lifecycle, so the race is real every time.
    context.wake = [arrived, real = context.wake](std::string id) -> boost::asio::awaitable<std::expected<void, std::string>> {
      ++*arrived;
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 500 && *arrived < 2; ++i) {
        pause.expires_after(20ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      auto started = co_await real(std::move(id));
      co_return started;
    };
  });
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.modes.slow_start_ms = 300;
  const auto id = sleeping_instance("Dozing", setup);
  LogCapture capture;
  ASSERT_TRUE(state_.join_tickets->issue("Alex"));
  ASSERT_TRUE(state_.join_tickets->issue("Steve"));
  auto alex = std::async(std::launch::async, [this] { return FakePlayer::join(public_port_, "Alex", 30s); });
  auto steve = std::async(std::launch::async, [this] { return FakePlayer::join(public_port_, "Steve", 30s); });
  auto first = alex.get();
  auto second = steve.get();
  EXPECT_EQ(arrived->load(), 2);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(eventually([&] { return recorded_logins(server_dir(id)).size() == 2; }));
  EXPECT_NE(capture.lines().find(fmt::format(
                "ERROR dravik_server::multiplexer::tcp: Wakeup failed for instance '{}': Instance 'Dozing' is already "
                "running\n",
                id)),
            std::string::npos)
      << capture.lines();
  EXPECT_EQ(call("GET", "/api/instances/" + id).status, 200);
}

// Players of a burst each announce themselves before the first start has
// the instance running: the first intent starts it, the others leave it to
// that start instead of each trying one the lifecycle refuses.
TEST_F(GamePortWakeTest, BurstOfJoinIntentsStartsTheSleeperOnce) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup setup;
  setup.modes.slow_start_ms = 1000;
  const auto id = sleeping_instance("Dozing", setup);
  LogCapture capture;
  std::vector<std::future<Reply>> intents;
  for (int i = 0; i < 8; ++i) {
    intents.push_back(std::async(std::launch::async, [this, i] {
      return call("POST", "/api/join-intent", nlohmann::json{{"username", fmt::format("Player{}", i)}});
    }));
  }
  for (auto& intent : intents) {
    auto reply = intent.get();
    EXPECT_EQ(reply.status, 200) << reply.text;
  }
  ASSERT_TRUE(eventually([&] { return state_.instances->is_instance_ready(id); }));
  EXPECT_EQ(capture.lines().find("Join-intent wake failed"), std::string::npos) << capture.lines();
  EXPECT_TRUE(eventually([&] { return !state_.instances->waking().contains(id); }));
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
