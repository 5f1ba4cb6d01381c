#include "server/multiplexer/relay.hpp"
#include "server/multiplexer/awaitable_result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

namespace dravik::server::multiplexer {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kBackendHost = "127.0.0.1";

// What both directions of one relay share; everything runs on the client's strand.
struct RelayState {
  RelayState(tcp::socket& from_client, tcp::socket& to_backend) : client(from_client), backend(to_backend) {}

  tcp::socket& client;
  tcp::socket& backend;
  boost::system::error_code failure;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  void fail(const boost::system::error_code& code) {
    if (!failure) failure = code;
    boost::system::error_code ignored;
    client.close(ignored);
    backend.close(ignored);
  }
};

// Transfers in a row before a direction yields its thread to other connections.
constexpr int kInlineTransfers = 64;

bool ours_to_report(const boost::system::error_code& code) {
  // Closed by the other direction's failure or the idle watch.
  return code != asio::error::operation_aborted && code != asio::error::bad_descriptor;
}

// One direction: at its end of stream the other side's sending half is shut.
// Sockets are non-blocking: a transfer that can go ahead is made at once,
// and only a socket that would block is waited for, which saves a trip
// through the scheduler per chunk under load.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, RelayState& state) {
  std::array<char, kRelayBufferBytes> buffer;
  int streak = 0;
  for (;;) {
    boost::system::error_code error;
    const std::size_t count = from.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      streak = 0;
      auto [wait_error] = co_await from.async_wait(tcp::socket::wait_read, kAwaitResult);
      if (wait_error) {
        if (ours_to_report(wait_error)) state.fail(wait_error);
        co_return;
      }
      continue;
    }
    if (error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) {
      if (ours_to_report(error)) state.fail(error);
      co_return;
    }
    state.last_activity = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < count;) {
      sent += to.write_some(asio::buffer(buffer.data() + sent, count - sent), error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write, kAwaitResult);
        error = wait_error;
      }
      if (error) {
        if (ours_to_report(error)) state.fail(error);
        co_return;
      }
    }
    if (++streak == kInlineTransfers) {
      streak = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// Ends the relay once nothing moved either way for `limit`.
asio::awaitable<void> idle_watch(RelayState& state, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(state.last_activity + limit);
    auto [error] = co_await timer.async_wait(kAwaitResult);
    if (error) co_return;
    if (std::chrono::steady_clock::now() - state.last_activity >= limit) {
      boost::system::error_code ignored;
      state.client.close(ignored);
      state.backend.close(ignored);
      co_return;
    }
  }
}

// The backend socket of an admin relay is bound first, so its port is
// registered before the listener can see the connection, and removed
// however the relay ends.
class RegisteredPort {
 public:
  RegisteredPort(web::RelayPortRegistry* registry, tcp::socket& socket) : registry_(registry), socket_(socket) {}
  RegisteredPort(const RegisteredPort&) = delete;
  RegisteredPort& operator=(const RegisteredPort&) = delete;
  ~RegisteredPort() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (port_) registry_->remove(*port_);
  }

  boost::system::error_code bind_and_register() {
    boost::system::error_code error;
    socket_.open(tcp::v4(), error);
    if (!error) socket_.bind({asio::ip::address_v4::loopback(), 0}, error);
    if (error) return error;
    auto local = socket_.local_endpoint(error);
    if (error) return error;
    port_ = local.port();
    registry_->add(*port_);
    return {};
  }

 private:
  web::RelayPortRegistry* registry_;
  tcp::socket& socket_;
  std::optional<std::uint16_t> port_;
};

RelayError connect_error(std::uint16_t port, const boost::system::error_code& code) {
  return {code, fmt::format("connect to backend {}:{}: {}", kBackendHost, port, code.message())};
}

}  // namespace

asio::awaitable<std::expected<void, RelayError>> relay_to_backend(tcp::socket& client, std::string_view replay,
                                                                  RelayPlan plan) {
  tcp::socket backend(client.get_executor());
  std::optional<RegisteredPort> registered;
  if (plan.relay_ports) {
    registered.emplace(plan.relay_ports, backend);
    if (auto error = registered->bind_and_register()) co_return std::unexpected(connect_error(plan.port, error));
  }
  const tcp::endpoint target(asio::ip::address_v4::loopback(), plan.port);
  if (auto [error] = co_await backend.async_connect(target, kAwaitResult); error) {
    co_return std::unexpected(connect_error(plan.port, error));
  }
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  backend.set_option(tcp::no_delay(true), ignored);
  client.non_blocking(true, ignored);
  backend.non_blocking(true, ignored);
  if (auto [error, written] = co_await asio::async_write(backend, asio::buffer(replay), kAwaitResult); error) {
    co_return std::unexpected(RelayError{error, fmt::format("write to backend: {}", error.message())});
  }

  RelayState state(client, backend);
  if (plan.idle_limit) {
    co_await ((pump(client, backend, state) && pump(backend, client, state)) || idle_watch(state, *plan.idle_limit));
  } else {
    co_await (pump(client, backend, state) && pump(backend, client, state));
  }
  client.close(ignored);
  backend.close(ignored);
  if (state.failure) co_return std::unexpected(RelayError{state.failure, state.failure.message()});
  co_return std::expected<void, RelayError>{};
}

asio::awaitable<bool> wait_for_backend_port(std::uint16_t port, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds attempt, std::chrono::milliseconds pause) {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  asio::steady_timer timer(executor);
  while (std::chrono::steady_clock::now() - start < limit) {
    tcp::socket probe(executor);
    timer.expires_after(attempt);
    auto outcome = co_await (probe.async_connect(target, kAwaitResult) || timer.async_wait(kAwaitResult));
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) co_return true;
    boost::system::error_code ignored;
    probe.close(ignored);
    timer.expires_after(pause);
    co_await timer.async_wait(kAwaitResult);
  }
  co_return false;
}

}  // namespace dravik::server::multiplexer
