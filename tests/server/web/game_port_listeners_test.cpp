// The game-port listeners: connection caps, routing by host name, and the
// instances' own ports following create, port change and delete.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/multiplexer/detector.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/game_port_fixture.hpp"

namespace dravik::tests {
namespace {

namespace mux = server::multiplexer;

class GamePortListenersTest : public GamePortFixture {
 protected:
  // Whether a status request on `port` gets the sleeping answer (an admitted
  // connection) rather than a close without a byte (a refused one).
  bool admitted(std::uint16_t port) { return sleeping_status(port, 767) == mux::build_sleeping_status_json(767); }

  std::vector<GameClient> hold(std::size_t count, bool ipv6 = false) {
    std::vector<GameClient> held;
    for (std::size_t i = 0; i < count; ++i) {
      auto client = GameClient::connect(public_port_, ipv6);
      EXPECT_TRUE(client);
      if (client) held.push_back(std::move(*client));
    }
    EXPECT_TRUE(eventually([&] { return multiplexer_->slots().open_count() == count; }));
    return held;
  }

  // Gives the instance an external port its listener serves; a port taken
  // between the pick and the bind is given up for another. 0: none worked.
  std::uint16_t move_to_free_port(const std::string& id) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = pick_free_port();
      auto moved = call("PUT", "/api/instances/" + id, nlohmann::json{{"externalPort", port}});
      EXPECT_EQ(moved.status, 200) << moved.text;
      if (eventually([&] { return multiplexer_->is_bound(id) && admitted(port); }, 5s)) return port;
    }
    return 0;
  }
};

TEST_F(GamePortListenersTest, TwentySixthConnectionFromOneAddressIsClosed) {
  start_panel([](mux::MultiplexerContext& context) { context.timings.detection_deadline = 20s; });
  ASSERT_FALSE(HasFatalFailure());
  sleeping_instance("Dozing");
  auto held = hold(24);
  EXPECT_TRUE(admitted(public_port_)) << "the 25th is admitted";
  ASSERT_TRUE(eventually([&] { return multiplexer_->slots().open_count() == 24; }));
  auto twenty_fifth = GameClient::connect(public_port_);
  ASSERT_TRUE(twenty_fifth);
  ASSERT_TRUE(eventually([&] { return multiplexer_->slots().open_count() == 25; }));
  EXPECT_FALSE(admitted(public_port_)) << "the 26th is closed";
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return multiplexer_->slots().open_count() == 24; }));
  EXPECT_TRUE(admitted(public_port_)) << "a closed one makes room";
}

TEST_F(GamePortListenersTest, GlobalCapRefusesAndLeavesTheAddressCountAlone) {
  start_panel([](mux::MultiplexerContext& context) {
    context.timings.detection_deadline = 20s;
    context.limits.max_connections = 3;
  });
  ASSERT_FALSE(HasFatalFailure());
  sleeping_instance("Dozing");
  auto held = hold(3);
  EXPECT_FALSE(admitted(public_port_));
  EXPECT_EQ(multiplexer_->slots().count_for("127.0.0.1"), 3u);
  held.clear();
  ASSERT_TRUE(eventually([&] { return multiplexer_->slots().open_count() == 0; }));
  EXPECT_TRUE(admitted(public_port_));
}

// An IPv6 client is counted by its /64 (one host may use the whole range);
// the keying itself is tested with other prefixes in address_key_test.
TEST_F(GamePortListenersTest, IPv6ConnectionsAreCountedByTheirSlash64) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this host";
  start_panel([](mux::MultiplexerContext& context) {
    context.timings.detection_deadline = 20s;
    context.limits.max_per_address = 3;
  });
  ASSERT_FALSE(HasFatalFailure());
  sleeping_instance("Dozing");
  auto held = hold(3, true);
  EXPECT_EQ(multiplexer_->slots().count_for("::/64"), 3u);
  EXPECT_EQ(multiplexer_->slots().count_for("::1"), 0u);
  EXPECT_FALSE(sleeping_status(public_port_, 767, true) == mux::build_sleeping_status_json(767))
      << "the fourth from the /64 is closed";
  EXPECT_TRUE(admitted(public_port_)) << "IPv4 loopback is another client";
}

struct HostRoute {
  std::string address;
  std::string motd;
};

TEST_F(GamePortListenersTest, HandshakeAddressPicksTheInstance) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  FakeServerSetup first;
  first.motd = "first";
  const auto first_id = running_instance("My Server!", first);
  FakeServerSetup second;
  second.motd = "second";
  const auto second_id = running_instance("Lobby", second);
  ASSERT_TRUE(state_.instances->modify_instance(
      second_id, [](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
        config.subdomain = "Survival";
        return {};
      }));
  // The last started instance is the active one: the fallback.
  const std::vector<HostRoute> routes{
      {"my-server-.example.org", "first"}, {"survival.example.org", "second"}, {"SURVIVAL", "second"},
      {first_id, "first"},                 {second_id + ".play.net", "second"}, {"lobby", "second"},
      {"unknown.example.org", "second"},   {"127.0.0.1", "second"},
  };
  for (const auto& route : routes) {
    auto status = query_fake_status(public_port_, 5s, false, route.address);
    ASSERT_TRUE(status) << route.address << ": " << status.error();
    EXPECT_NE(status->find("\"" + route.motd + "\""), std::string::npos) << route.address << ": " << *status;
  }
}

TEST_F(GamePortListenersTest, InstancePortsFollowCreatePortChangeAndDelete) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  LogCapture capture;
  const auto id = sleeping_instance("Own Port");
  // Its allocated port may be taken by another test on this host, so only the bind is asked for here.
  const auto allocated = state_.instances->get_instance(id)->external_mc_port;
  EXPECT_NE(capture.lines().find(fmt::format("Bound external port {} -> instance 'Own Port'", allocated)),
            std::string::npos)
      << capture.lines();

  const auto first_port = move_to_free_port(id);
  ASSERT_NE(first_port, 0);
  const auto second_port = move_to_free_port(id);
  ASSERT_NE(second_port, 0);
  // The old listener closes on its own loop, a moment after the reply.
  EXPECT_TRUE(eventually([&] { return !GameClient::connect(first_port); })) << "the old port is closed";

  auto deleted = call("DELETE", "/api/instances/" + id);
  ASSERT_EQ(deleted.status, 204) << deleted.text;
  EXPECT_FALSE(multiplexer_->is_bound(id));
  EXPECT_TRUE(eventually([&] { return !GameClient::connect(second_port); }));
}

// A listening socket of the test's own on every address (IPv6 and, through
// the dual stack, IPv4), held until it goes out of scope.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    const int both = 0;
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof(both)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "could not hold a port";
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// What the registry asks before it gives a new instance a port: a port
// another socket listens on cannot be bound, a free one can, and the probe
// leaves nothing listening.
TEST_F(GamePortListenersTest, TheBinderTellsAHeldPortFromAFreeOne) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const auto binder = multiplexer_->port_binder();
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  EXPECT_FALSE(binder->can_listen(held.port()));
  const auto free_port = pick_free_port();
  EXPECT_TRUE(binder->can_listen(free_port));
  EXPECT_FALSE(GameClient::connect(free_port)) << "the probe listens on nothing";
  EXPECT_TRUE(binder->can_listen(free_port)) << "and holds nothing afterwards";
  EXPECT_FALSE(binder->can_listen(0));
  EXPECT_FALSE(binder->can_listen(70000));
}

TEST_F(GamePortListenersTest, APortThatCannotBeBoundIsShownInTheViewUntilAPortWorks) {
  start_panel();
  ASSERT_FALSE(HasFatalFailure());
  const auto id = sleeping_instance("Busy Port");
  // The registry's first ports may be held by tests running beside this one.
  ASSERT_NE(move_to_free_port(id), 0);
  EXPECT_TRUE(call("GET", "/api/instances/" + id).body["portError"].is_null());
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  auto moved = call("PUT", "/api/instances/" + id, nlohmann::json{{"externalPort", held.port()}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  const auto view = call("GET", "/api/instances/" + id).body;
  ASSERT_TRUE(view["portError"].is_string()) << view.dump();
  EXPECT_EQ(view["portError"].get<std::string>(),
            fmt::format("Could not listen on port {}: Address already in use", held.port()));
  EXPECT_FALSE(multiplexer_->is_bound(id));

  const auto free_port = pick_free_port();
  moved = call("PUT", "/api/instances/" + id, nlohmann::json{{"externalPort", free_port}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_TRUE(call("GET", "/api/instances/" + id).body["portError"].is_null());
  EXPECT_TRUE(eventually([&] { return admitted(free_port); }));
}

}  // namespace
}  // namespace dravik::tests
