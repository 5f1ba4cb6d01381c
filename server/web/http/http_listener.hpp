#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/web/http/admission.hpp"
#include "server/web/http/http_message.hpp"
#include "server/net/relay_port_registry.hpp"

namespace dravik::server::web::http {

// What one connection may cost. Timeouts count time without a byte moving,
// so long uploads, downloads and WebSockets are not cut while they move.
struct ListenerLimits {
  // Only for a server built from a Handler; a Service applies its own limits.
  std::uint64_t max_body_bytes = 1024 * 1024;
  // Longest silence while waiting for a request, a body byte or the client
  // taking response bytes.
  std::chrono::milliseconds idle_timeout{60'000};
  // The whole head must arrive within this time of its first byte.
  std::chrono::milliseconds header_timeout{30'000};
  // Request line and header fields together.
  std::uint32_t max_header_bytes = 16 * 1024;
  // Unread body bytes thrown away to keep a connection after an answer that
  // did not read them; a larger rest closes the connection instead.
  std::uint64_t drain_cap = 1024 * 1024;
  // After the answer on a connection being closed with body bytes still
  // coming, this many are read and dropped (within one idle timeout), so the
  // client reads the answer before the connection is reset.
  std::uint64_t linger_cap = 4 * 1024 * 1024;
  // Connections open at once, in all and from one client address (the
  // panel's relay counts only in all); the excess is closed at accept.
  std::size_t max_connections = 1000;
  std::size_t max_per_address = 128;
  // After a failed accept, so a lasting failure (no descriptors left) waits
  // for connections to close instead of spinning.
  std::chrono::milliseconds accept_pause{50};
};

// Binds a TCP listener to `endpoint`; the error is the system's.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections until the acceptor is closed, serving each on its own
// task: requests are read one at a time (keep-alive, pipelined bytes wait in
// a bounded buffer) and answered by the service. A request whose head says
// `Connection: close` (or HTTP/1.0 without keep-alive) is the last one read.
// Every connection is closed when the runtime stops. The relay header is
// believed only on connections from the ports in `relay_ports` (none without).
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections run on strands of `connections` (the runtime's executor).
  HttpServer(boost::asio::any_io_executor connections, boost::asio::ip::tcp::acceptor acceptor,
             Service service, ListenerLimits limits = {},
             std::shared_ptr<const net::RelayPortRegistry> relay_ports = nullptr);
  HttpServer(boost::asio::any_io_executor connections, boost::asio::ip::tcp::acceptor acceptor,
             Handler handler, ListenerLimits limits = {},
             std::shared_ptr<const net::RelayPortRegistry> relay_ports = nullptr);

  // Before start(): each connection gets one of these loops (a thread
  // each) instead of a strand of `connections`, so a connection's handlers
  // never change threads and the loops share no queue.
  void spread_connections(std::function<boost::asio::any_io_executor()> loops) { loops_ = std::move(loops); }
  // Starts the accept loop on the acceptor's executor.
  void start();
  // Stops accepting; connections already open are not waited for.
  void stop();
  std::uint16_t port() const { return port_; }
  // Accepts that failed so far (each followed by the pause).
  std::uint64_t accept_failures() const { return accept_failures_.load(std::memory_order_relaxed); }
  std::size_t open_connections() const { return admission_->open_count(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  void admit(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor connections_;
  std::function<boost::asio::any_io_executor()> loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Service service_;
  ListenerLimits limits_;
  std::shared_ptr<const net::RelayPortRegistry> relay_ports_;
  std::uint16_t port_;
  std::unique_ptr<Admission> admission_;
  std::atomic<std::uint64_t> accept_failures_{0};
};

// Wraps a whole-request handler: the body is read into memory, at most
// `max_body_bytes` (413 beyond).
Service buffered_service(Handler handler, std::uint64_t max_body_bytes);

// The answer for a path nothing serves.
Response not_found_response(const Request& request);

}  // namespace dravik::server::web::http
