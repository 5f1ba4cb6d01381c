/*
 * Binds a TCP port, accepts connections and answers the HTTP requests on them through one handler.
 * The accept loop runs on the acceptor's strand and spawns a detached coroutine per connection, on
 * a strand of its own, with copies of the handler and limits. Such a coroutine therefore needs
 * nothing from the server object and goes on after stop(), which only closes the acceptor.
 */
#include "server/web/http_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log/logging.hpp"

namespace dravik::server::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A peer that hangs up or times out is not worth a log line.
bool is_routine(const boost::system::error_code& ec) {
  // A peer that closes between requests gives end_of_stream; one that closes in the middle of a
  // request gives partial_message, which is not listed and so is logged.
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == beast::error::timeout || ec == asio::error::eof;
}

void fail(const boost::system::error_code& ec, const char* what) {
  if (is_routine(ec)) return;
  core::log::logger("dravik_server::web")->debug("{}: {}", what, ec.message());
}

// prepare_payload() derives Content-Length from the body, so it has to come after the body is set.
Response plain_response(const Request& request, http::status status, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve_connection(beast::tcp_stream stream, Handler handler,
                                       ListenerLimits limits) {
  boost::system::error_code ec;
  // If the lookup fails, the endpoint is left default-constructed; `ec` is overwritten by the
  // first read.
  ConnectionInfo info{stream.socket().remote_endpoint(ec)};
  // Kept across requests: a read may take in bytes of the next pipelined request, which the
  // following pass must find here.
  beast::flat_buffer buffer;
  while (true) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.max_body_bytes);
    stream.expires_after(limits.idle_timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      Response too_large = plain_response(parser.get(), http::status::payload_too_large,
                                          "Request body is too large");
      // The rest of the oversized body may still be unread, and it would be taken for the next
      // request if the connection were kept.
      too_large.keep_alive(false);
      co_await http::async_write(stream, too_large, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) {
      fail(ec, "read");
      break;
    }
    Request request = parser.release();
    // Saved now because the request is moved into the handler.
    bool keep_alive = request.keep_alive();
    Response response = co_await handler(std::move(request), info);
    // The connection is reused only if both the client and the handler allow it.
    response.keep_alive(keep_alive && response.keep_alive());
    // Renewed so that time spent in the handler does not count against the write.
    stream.expires_after(limits.idle_timeout);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail(ec, "write");
      break;
    }
    if (!response.keep_alive()) break;
  }
  // Ends the sending side; the socket itself closes when `stream` is destroyed with this frame.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  // The acceptor lives on a strand: stop() and the accept loop may otherwise
  // touch it from two threads at once.
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded, so `ec` keeps the first error. The address
  // option must precede bind() to have effect on it.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// `acceptor` must already be bound, since local_endpoint() throws otherwise. Reading the port back
// gives the real one when port 0 was requested. `port_` must stay declared after `acceptor_`,
// which it is initialized from.
HttpServer::HttpServer(asio::any_io_executor connections, tcp::acceptor acceptor, Handler handler,
                       ListenerLimits limits)
    : connections_(std::move(connections)),
      acceptor_(std::move(acceptor)),
      handler_(std::move(handler)),
      limits_(limits),
      port_(acceptor_.local_endpoint().port()) {}

// The server must be owned by a shared_ptr, or shared_from_this() throws. The captured `self`
// keeps it alive while the loop runs.
void HttpServer::start() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                 asio::detached);
}

void HttpServer::stop() {
  // Closing must happen on the acceptor's own executor to be race-free.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    // Closing completes a pending accept with operation_aborted, which ends accept_loop().
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> HttpServer::accept_loop() {
  while (acceptor_.is_open()) {
    boost::system::error_code ec;
    // Each connection gets a strand of its own so connections run in parallel.
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::make_strand(connections_), asio::redirect_error(asio::use_awaitable, ec));
    // The second test catches a close that happened after an accept had already completed; that
    // new socket is dropped.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      fail(ec, "accept");
      continue;
    }
    asio::co_spawn(socket.get_executor(),
                   serve_connection(beast::tcp_stream(std::move(socket)), handler_, limits_),
                   asio::detached);
  }
}

Response not_found_response(const Request& request) {
  return plain_response(request, http::status::not_found, "Not Found");
}

}  // namespace dravik::server::web
