/*
 * Joins an accepted client socket to a backend on loopback, and polls a loopback port until
 * something accepts there. A relay optionally registers its source port, connects, sends the bytes
 * already read from the client, then runs one pump per direction. The pumps share a RelayState:
 * its last activity time drives the idle watch, and its first failure becomes the relay's result.
 * If connecting or the replay fails, the function returns with the client socket still open.
 */
#include "server/multiplexer/relay.hpp"
#include "server/multiplexer/awaitable_result.hpp"
#include "server/multiplexer/relay_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <tuple>

namespace dravik::server::multiplexer {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kBackendHost = "127.0.0.1";

// Ends the relay once nothing moved either way for `limit`.
asio::awaitable<void> idle_watch(RelayState& state, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Armed from the last activity, not from now. With a 10 minute limit and the last byte at
    // minute 4, the timer set at the start fires at minute 10, finds only 6 minutes of silence and
    // is armed again for minute 14.
    timer.expires_at(state.last_activity + limit);
    auto [error] = co_await timer.async_wait(kAwaitResult);
    if (error) co_return;
    if (std::chrono::steady_clock::now() - state.last_activity >= limit) {
      boost::system::error_code ignored;
      // Pending waits in the pumps then end as aborted, which they do not record as a failure, so
      // an idle close counts as a normal end.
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
  RegisteredPort(net::RelayPortRegistry* registry, tcp::socket& socket) : registry_(registry), socket_(socket) {}
  RegisteredPort(const RegisteredPort&) = delete;
  RegisteredPort& operator=(const RegisteredPort&) = delete;
  // The socket is closed before its port is removed, so the port stays registered for as long as
  // the socket holds it. If binding failed, port_ is empty and nothing is removed.
  ~RegisteredPort() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (port_) registry_->remove(*port_);
  }

  boost::system::error_code bind_and_register() {
    boost::system::error_code error;
    socket_.open(tcp::v4(), error);
    // Port 0 lets the system pick a free port, which local_endpoint() then reads back for the
    // registry.
    if (!error) socket_.bind({asio::ip::address_v4::loopback(), 0}, error);
    if (error) return error;
    auto local = socket_.local_endpoint(error);
    if (error) return error;
    port_ = local.port();
    registry_->add(*port_);
    return {};
  }

 private:
  net::RelayPortRegistry* registry_;
  tcp::socket& socket_;
  std::optional<std::uint16_t> port_;
};

RelayError connect_error(std::uint16_t port, const boost::system::error_code& code) {
  return {code, fmt::format("connect to backend {}:{}: {}", kBackendHost, port, code.message())};
}

// A loopback connect is settled by the time connect(2) returns, so it is
// looked at once before waiting on the reactor, which would cost a trip
// through the scheduler on every relay.
asio::awaitable<boost::system::error_code> connect_backend(tcp::socket& backend, const tcp::endpoint& target) {
  boost::system::error_code error;
  // A socket bound by RegisteredPort is already open and is used as it is, so the connection
  // leaves from the registered port.
  if (!backend.is_open()) backend.open(target.protocol(), error);
  // Makes connect(2) return EINPROGRESS instead of holding up the thread, and lets write_replay
  // see would_block.
  if (!error) backend.non_blocking(true, error);
  if (error) co_return error;
  if (::connect(backend.native_handle(), target.data(), static_cast<socklen_t>(target.size())) == 0) co_return error;
  if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
  pollfd ready{backend.native_handle(), POLLOUT, 0};
  // A zero timeout only asks whether the socket is ready now; a failed connect counts as ready
  // too.
  if (::poll(&ready, 1, 0) != 1) {
    auto [waited] = co_await backend.async_wait(tcp::socket::wait_write, kAwaitResult);
    if (waited) co_return waited;
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  // Readiness says the connect has finished, not how. SO_ERROR holds the outcome: 0 gives a
  // success code, a refusal gives ECONNREFUSED.
  if (::getsockopt(backend.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
  co_return boost::system::error_code(pending, boost::system::system_category());
}

// The opening bytes go out at once; only a full send buffer is waited for.
asio::awaitable<boost::system::error_code> write_replay(tcp::socket& backend, std::string_view replay) {
  for (std::size_t sent = 0; sent < replay.size();) {
    boost::system::error_code error;
    // A write may take only part: if 1000 of 4096 bytes go out, the next round starts at byte
    // 1000. When the socket would block, nothing is added and the wait's own result replaces the
    // error, so the same bytes are tried again.
    sent += backend.write_some(asio::buffer(replay.substr(sent)), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      std::tie(error) = co_await backend.async_wait(tcp::socket::wait_write, kAwaitResult);
    }
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

}  // namespace

// `client` and the bytes behind `replay` are borrowed across suspensions, so the caller must keep
// both alive while this is awaited.
asio::awaitable<std::expected<void, RelayError>> relay_to_backend(tcp::socket& client, std::string_view replay,
                                                                  RelayPlan plan) {
  tcp::socket backend(client.get_executor());
  // Declared after `backend`, so it is destroyed first, while the socket it refers to still
  // exists.
  std::optional<RegisteredPort> registered;
  if (plan.relay_ports) {
    registered.emplace(plan.relay_ports, backend);
    if (auto error = registered->bind_and_register()) co_return std::unexpected(connect_error(plan.port, error));
  }
  const tcp::endpoint target(asio::ip::address_v4::loopback(), plan.port);
  if (auto error = co_await connect_backend(backend, target)) co_return std::unexpected(connect_error(plan.port, error));
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  backend.set_option(tcp::no_delay(true), ignored);
  // The pumps try a read or write before waiting, so a blocking client socket would stall the
  // whole thread.
  if (!client.non_blocking()) client.non_blocking(true, ignored);
  if (auto error = co_await write_replay(backend, replay)) {
    co_return std::unexpected(RelayError{error, fmt::format("write to backend: {}", error.message())});
  }

  RelayState state(client, backend);
  if (plan.idle_limit) {
    // The && waits for both pumps, so one side can finish sending while the other still answers.
    // The || ends the wait when either the pumps or the idle watch finish, and cancels the other.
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
  // The limit is tested only before an attempt, so the call can overrun it by one attempt and one
  // pause. With 45 s, 500 ms and 250 ms, an attempt begun at 44.9 s may end the call at about
  // 45.65 s. A zero limit returns false without trying.
  while (std::chrono::steady_clock::now() - start < limit) {
    // Each attempt gets a fresh socket, as the previous one was closed after its failure or
    // timeout.
    tcp::socket probe(executor);
    timer.expires_after(attempt);
    auto outcome = co_await (probe.async_connect(target, kAwaitResult) || timer.async_wait(kAwaitResult));
    // Index 0 means the connect finished before the timer, which a refusal does too, so its error
    // code is checked as well.
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) co_return true;
    boost::system::error_code ignored;
    probe.close(ignored);
    timer.expires_after(pause);
    co_await timer.async_wait(kAwaitResult);
  }
  co_return false;
}

}  // namespace dravik::server::multiplexer
