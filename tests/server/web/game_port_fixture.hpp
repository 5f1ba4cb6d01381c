#pragma once

// The panel as start-up wires it, with the game-port multiplexer on loopback
// in front of the admin listener and the fake game server as java.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/multiplexer/detector.hpp"
#include "server/runtime/io_threads.hpp"
#include "server/startup/game_ports.hpp"
#include "tests/fixtures/fake_server/socket_io.hpp"
#include "tests/fixtures/fake_server/wire.hpp"
#include "tests/fixtures/time_scale.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {

using namespace std::chrono_literals;

// As the panel does: a write into a socket the peer reset must fail, not end the test binary.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// What a raw client saw before the connection closed or the wait ended.
struct Received {
  std::string bytes;
  bool closed = false;
};

// A raw TCP client for bytes the fake clients never send.
class GameClient {
 public:
  static std::optional<GameClient> connect(std::uint16_t port, bool ipv6 = false) {
    auto socket = fake_server::connect_loopback(port, 2s, ipv6);
    if (!socket) return std::nullopt;
    GameClient client;
    client.socket_ = std::move(*socket);
    return client;
  }

  bool send(std::string_view bytes) {
    return fake_server::send_all(socket_.get(), bytes, fake_server::Clock::now() + 2s);
  }
  void shut_sending() { ::shutdown(socket_.get(), SHUT_WR); }

  // Reads until the peer closes, or `limit` passes (closed stays false).
  Received read_until_closed(std::chrono::milliseconds limit) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return received;
      pollfd waiting{socket_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return received;
      const auto count = ::recv(socket_.get(), chunk, sizeof chunk, 0);
      if (count <= 0) {
        received.closed = true;
        return received;
      }
      received.bytes.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  fake_server::UniqueFd socket_;
};

// Handshake (protocol, address, next state) then, when given, a Login Start.
inline std::string game_opening(std::int32_t protocol, std::string_view address, std::int32_t next_state,
                                std::optional<std::string> player = std::nullopt) {
  std::string body;
  fake_server::wire::put_varint(body, protocol);
  fake_server::wire::put_string(body, address);
  fake_server::wire::put_u16(body, 25565);
  fake_server::wire::put_varint(body, next_state);
  std::string bytes = fake_server::wire::frame(0x00, body);
  if (player) {
    std::string login;
    fake_server::wire::put_string(login, *player);
    bytes += fake_server::wire::frame(0x00, login);
  }
  return bytes;
}

inline bool has_ipv6_loopback() {
  fake_server::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class GamePortFixture : public InstanceAppFixture {
 protected:
  // The panel signed in, then the multiplexer on a fresh public port;
  // `adjust` may change the context before it starts.
  void start_panel(const std::function<void(server::multiplexer::MultiplexerContext&)>& adjust = {},
                   const std::function<void(server::AppState&)>& adjust_state = {}) {
    start_signed_in(adjust_state);
    if (HasFatalFailure()) return;
    connection_loops_.start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // A port found free may be taken before the multiplexer binds it (other
    // loopback servers run beside the tests): then another is tried.
    const std::size_t families = has_ipv6_loopback() ? 2 : 1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      public_port_ = pick_free_port();
      ASSERT_TRUE(state_.config->update_server_config(
          [port = public_port_](server::config::ServerConfig& config) { config.public_port = port; }));
      auto context = server::startup::multiplexer_context(state_, relay_ports_);
      context.web_port = server_->port();
      context.listen = {"::1", "127.0.0.1"};
      context.timings.detection_deadline = 3s;
      context.timings.wake_limit = 20s;
      context.timings.probe_timeout = 200ms;
      context.timings.probe_interval = 50ms;
      // Listeners and their connections on loops of their own, as the panel runs them.
      context.listener_loops = [this] { return connection_loops_.next(); };
      if (adjust) adjust(context);
      multiplexer_ = server::startup::start_multiplexer(io_.get_executor(), state_, std::move(context));
      if (multiplexer_->public_sockets() == families) return;
      std::cerr << "The public game port " << public_port_ << " was taken by another program (attempt "
                << attempt + 1 << "), starting again on a new one\n";
      multiplexer_->stop();
      state_.instances->set_port_binder(nullptr);
    }
    FAIL() << "no public game port could be bound";
  }

  void TearDown() override {
    InstanceAppFixture::TearDown();
    // io_ goes before the base class's state: the pools' jobs end first.
    server::startup::shut_down_worker_pools(state_);
    if (multiplexer_) multiplexer_->stop();
    if (state_.instances) state_.instances->set_port_binder(nullptr);
    connection_loops_.stop();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A created instance with the fake server in place, started and ready.
  std::string running_instance(const std::string& name, FakeServerSetup setup = {}) {
    const auto id = create_instance(name);
    setup.port = static_cast<std::uint16_t>(state_.instances->get_instance(id)->internal_mc_port);
    setup.write_eula = true;
    prepare_fake_server(server_dir(id), setup);
    EXPECT_TRUE(state_.lifecycle->start_instance(id));
    EXPECT_TRUE(eventually([&] { return state_.instances->is_instance_ready(id); }));
    return id;
  }

  // A created instance stopped for idleness: asleep, nothing runs.
  std::string sleeping_instance(const std::string& name, FakeServerSetup setup = {}) {
    const auto id = create_instance(name);
    setup.port = static_cast<std::uint16_t>(state_.instances->get_instance(id)->internal_mc_port);
    setup.write_eula = true;
    prepare_fake_server(server_dir(id), setup);
    state_.lifecycle->stop_instance(id, std::string("idle"));
    return id;
  }

  // Polls `condition` until it holds or `limit` (stretched by the suite's
  // factor) passes.
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  // The sleeping status the multiplexer answers for `protocol`, read raw (no ping).
  std::string sleeping_status(std::uint16_t port, std::int32_t protocol, bool ipv6 = false) {
    auto client = GameClient::connect(port, ipv6);
    if (!client) return "no connection";
    client->send(game_opening(protocol, "127.0.0.1", 1) + fake_server::wire::frame(0x00, ""));
    auto received = client->read_until_closed(5s);
    std::string buffer = received.bytes;
    auto packet = fake_server::read_packet(-1, buffer, fake_server::Clock::now());
    if (!packet) return "no packet: " + received.bytes;
    fake_server::wire::Reader reader(*packet);
    if (reader.varint() != 0x00) return "not a status response";
    return reader.string(32 * 1024).value_or("no string");
  }

  std::uint16_t public_port_ = 0;
  // Outlives io_, as in the panel's runtime.
  server::runtime::IoThreads connection_loops_{2};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<server::multiplexer::Multiplexer> multiplexer_;
};

}  // namespace dravik::tests
