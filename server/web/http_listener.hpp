#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace dravik::server::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What a handler knows about the connection a request came on.
struct ConnectionInfo {
  boost::asio::ip::tcp::endpoint remote;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request, ConnectionInfo)>;

struct ListenerLimits {
  std::uint64_t max_body_bytes = 1024 * 1024;
  // A silent or slow client costs a bounded amount of time, then goes away.
  std::chrono::seconds idle_timeout{60};
};

// Binds a TCP listener to `endpoint`; the error is the system's.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections until the acceptor is closed, serving each on its own
// task: requests are read one after another (keep-alive) and answered by
// `handler`. Every connection is closed when the runtime stops.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections run on strands of `connections` (the runtime's executor).
  HttpServer(boost::asio::any_io_executor connections, boost::asio::ip::tcp::acceptor acceptor,
             Handler handler, ListenerLimits limits = {});

  // Starts the accept loop on the acceptor's executor.
  void start();
  // Stops accepting; connections already open are not waited for.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::any_io_executor connections_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  ListenerLimits limits_;
  std::uint16_t port_;
};

// The answer for a path nothing serves.
Response not_found_response(const Request& request);

}  // namespace dravik::server::web
