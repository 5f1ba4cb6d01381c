/*
 * Opens the listening sockets for one game port, accepts connections on them and starts a
 * serve_connection coroutine for each that gets a slot. open must come first, and one bound family
 * is enough for it to succeed; start then runs an accept loop per socket, and stop closes the
 * sockets, which ends the loops. Loops and pending closes hold shared ownership of the listener,
 * so it has to live in a shared_ptr. An admitted connection takes its socket, slot and a copy of
 * the bound instance with it and no longer depends on the listener.
 */
#include "server/multiplexer/game_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "server/multiplexer/game_connection.hpp"
#include "server/net/address_key.hpp"
#include "server/net/client_address.hpp"
#include "server/net/cloud_mode.hpp"
#include "server/multiplexer/log_target.hpp"
#include "server/multiplexer/awaitable_result.hpp"

namespace dravik::server::multiplexer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How many established connections the kernel is asked to queue until accept_loop takes them.
constexpr int kBacklog = 128;

// Address reuse (never port sharing) and, on IPv6, both families explicitly.
std::expected<tcp::acceptor, boost::system::error_code> bind_on(const asio::any_io_executor& executor,
                                                                const std::string& address, std::uint16_t port) {
  // Each step runs only while this is clear, so it ends up holding the first failure. On an early
  // return the acceptor's destructor closes the socket.
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) return std::unexpected(error);
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), error);
  // Both options act on the bind and so must be set before it. The default for IPv6-only differs
  // between systems, which is why it is set outright.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

// Kept apart from bind_on because can_bind needs to claim the port without taking connections.
std::expected<tcp::acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& executor,
                                                                  const std::string& address, std::uint16_t port) {
  auto acceptor = bind_on(executor, address, port);
  if (!acceptor) return acceptor;
  boost::system::error_code error;
  acceptor->listen(kBacklog, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

// IPv4 clients on the dual-stack socket are counted and named as IPv4.
asio::ip::address plain_address(const asio::ip::address& address) {
  // Without this, one IPv4 host would appear in two forms, depending on which of the two sockets
  // accepted it. The check must come first, as the conversion throws for an address that is not
  // mapped.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

// Opens no socket: v6_ and v4_ stay empty until open fills them.
GameListener::GameListener(const asio::any_io_executor& executor, std::shared_ptr<const MultiplexerContext> context,
                           std::shared_ptr<ConnectionSlots> slots, std::uint16_t port,
                           std::optional<core::model::InstanceConfig> bound)
    : executor_(executor),
      context_(std::move(context)),
      slots_(std::move(slots)),
      port_(port),
      bound_(std::move(bound)) {}

std::expected<std::shared_ptr<GameListener>, std::string> GameListener::open(const asio::any_io_executor& executor,
                                                 std::shared_ptr<const MultiplexerContext> context,
                                                 std::shared_ptr<ConnectionSlots> slots, std::uint16_t port,
                                                 std::optional<core::model::InstanceConfig> bound) {
  // The arguments are moved away here, so everything below reads them through the listener.
  auto listener = std::make_shared<GameListener>(executor, std::move(context), std::move(slots), port, std::move(bound));
  const auto& loops = listener->context_->listener_loops;
  // Both sockets on one loop or strand: the accept loops and stop() never run at once.
  const auto home = loops ? loops() : asio::any_io_executor(asio::make_strand(executor));
  const auto& listen = listener->context_->listen;
  boost::system::error_code failure;
  // IPv6 goes first because its dual-stack socket can serve IPv4 as well. The IPv4 attempt after
  // it then commonly fails as in use, which is accepted only when that IPv6 socket exists.
  if (auto v6 = listen_on(home, listen.v6, port)) {
    listener->v6_.emplace(std::move(*v6));
  } else {
    failure = v6.error();
    core::log::logger(kLogTarget)->warn("Failed to bind IPv6 listener on port {}: {}", port, v6.error().message());
  }
  if (auto v4 = listen_on(home, listen.v4, port)) {
    listener->v4_.emplace(std::move(*v4));
  } else if (!(v4.error() == asio::error::address_in_use && listener->v6_)) {
    // In use by our own dual-stack socket is the normal case, not a fault.
    failure = v4.error();
    core::log::logger(kLogTarget)->warn("Failed to bind IPv4 listener on port {}: {}", port, v4.error().message());
  }
  if (!listener->v6_ && !listener->v4_) {
    core::log::logger(kLogTarget)->error("Failed to bind TCP listeners on port {} (IPv4 and IPv6)", port);
    // When both attempts fail, the text carries the IPv4 error, since it was stored last.
    return std::unexpected(fmt::format("Could not listen on port {}: {}", port, failure.message()));
  }
  listener->log_listening();
  return listener;
}

// Tries the port and lets it go again, as each temporary acceptor closes once its result has been
// tested. Like open, it is content with one family. The answer holds for the moment of the call
// only; another process may take the port before open does.
bool GameListener::can_bind(const asio::any_io_executor& executor, const ListenAddresses& listen,
                            std::uint16_t port) {
  // One at a time: the dual-stack socket, while open, would hold the IPv4 port too.
  if (bind_on(executor, listen.v6, port)) return true;
  return bind_on(executor, listen.v4, port).has_value();
}

void GameListener::log_listening() const {
  const char* mode = v6_ && v4_ ? "IPv4 + IPv6" : (v6_ ? "IPv6" : "IPv4");
  const auto config = context_->config->current_server_config();
  // The same condition as in detect_http, so the two must change together. This line reports the
  // settings at opening time, while detect_http reads them anew for each HTTP connection.
  const auto http = !config.http_proxy || net::cloud_mode_enabled(config.cloud.enabled, context_->env)
                        ? std::string("HTTP proxying disabled (TLS reverse proxy)")
                        : fmt::format("HTTP -> 127.0.0.1:{}", context_->web_port);
  if (bound_) {
    core::log::logger(kLogTarget)->info("Multiplexer listening on {}:{} ({}, {}, MC -> instance '{}' internal {})", context_->listen.v4, port_,
                mode, http, bound_->name, bound_->internal_mc_port);
    return;
  }
  // Without a registry there are no instances to look up by hostname, so just the default port is
  // named.
  const auto game = context_->registry
                        ? fmt::format("MC -> instance-by-hostname (default 127.0.0.1:{})", context_->default_game_port)
                        : fmt::format("MC -> 127.0.0.1:{}", context_->default_game_port);
  core::log::logger(kLogTarget)->info("TCP multiplexer listening on {}:{} ({}, {}, {})", context_->listen.v4, port_, mode, http, game);
}

// To be called once, as a second call would put two loops on each socket. The sockets already
// listen after open, so clients arriving before this wait in the kernel's queue.
void GameListener::start() {
  for (auto* acceptor : {v6_ ? &*v6_ : nullptr, v4_ ? &*v4_ : nullptr}) {
    if (!acceptor) continue;
    // The lambda is kept until the loop ends, and its self keeps the listener alive, and with it
    // the acceptor that the raw pointer refers to.
    asio::co_spawn(
        acceptor->get_executor(), [self = shared_from_this(), acceptor] { return self->accept_loop(*acceptor); },
        asio::detached);
  }
}

// May return before the sockets are closed, when called from outside their loop or strand. The
// acceptors are closed but not removed, so a loop that is still finishing keeps a valid reference.
// Connections already admitted carry on.
void GameListener::stop() {
  for (auto* acceptor : {v6_ ? &*v6_ : nullptr, v4_ ? &*v4_ : nullptr}) {
    if (!acceptor) continue;
    // Closed on its own loop or strand, where the accept loop runs.
    asio::dispatch(acceptor->get_executor(), [self = shared_from_this(), acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

asio::awaitable<void> GameListener::accept_loop(tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  while (acceptor.is_open()) {
    // With listener loops, a connection stays on the loop that accepted it. Otherwise each gets a
    // strand of its own, so its handlers never overlap even if several threads run the executor.
    const auto home = context_->listener_loops ? acceptor.get_executor()
                                               : asio::any_io_executor(asio::make_strand(executor_));
    auto [error, socket] = co_await acceptor.async_accept(home, kAwaitResult);
    // Closing aborts a pending accept; the is_open test also covers an accept that had completed
    // just before the close.
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      core::log::logger(kLogTarget)->warn("Accept failed on port {}: {}", port_, error.message());
      // An error such as running out of file descriptors would recur at once, and without the
      // pause the loop would spin. A stop during the pause is noticed when the timer runs out.
      pause.expires_after(context_->timings.accept_pause);
      co_await pause.async_wait(kAwaitResult);
      continue;
    }
    admit(std::move(socket));
  }
}

void GameListener::admit(tcp::socket socket) {
  boost::system::error_code error;
  // Small game packets go out at once instead of being gathered. A failure here is let pass, as
  // the next call overwrites the error.
  socket.set_option(tcp::no_delay(true), error);
  auto peer = socket.remote_endpoint(error);
  const auto client = error ? asio::ip::make_address_v4("127.0.0.1") : plain_address(peer.address());
  const auto shown = net::address_text(client);
  // An IPv6 client is counted by its /64: one host may hold the whole range.
  auto slot = slots_->try_take(net::address_key(shown));
  // The slot is taken before any coroutine is started, so a refused connection costs no more than
  // the accept itself.
  if (!slot) {
    if (slot.error() == SlotRefusal::address_full) {
      core::log::logger(kLogTarget)->warn("TCP connection limit exceeded for {}; closing socket", shown);
    } else {
      core::log::logger(kLogTarget)->warn("Global TCP connection capacity reached; dropping connection");
    }
    return;  // the socket closes unanswered
  }
  // Fetched before the socket is moved from on the next statement.
  auto executor = socket.get_executor();
  // Named first: g++ 12 copies a temporary coroutine argument byte by byte.
  AcceptedConnection accepted{std::move(socket), client, port_, bound_, std::move(*slot)};
  // Runs on the socket's own executor and is not awaited, so the accept loop can go straight back
  // to accepting. The slot travels inside the argument and is given back when the connection ends.
  asio::co_spawn(executor, serve_connection(std::move(accepted), context_), asio::detached);
}

}  // namespace dravik::server::multiplexer
