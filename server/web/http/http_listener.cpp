#include "server/web/http/http_listener.hpp"

#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <utility>
#include <array>
#include <vector>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/web/http/body_sink.hpp"
#include "server/net/client_address.hpp"
#include "server/web/http/connection_body.hpp"
#include "server/web/http/response_head.hpp"

namespace dravik::server::web::http {

using namespace dravik::server::net;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Room in the read buffer beyond the head: pipelined bytes wait there, no more.
constexpr std::size_t kReadSlack = 8 * 1024;
// Most of a file body handed to the kernel at once; other connections on the
// thread get their turn between chunks.
constexpr std::size_t kFileChunkBytes = 512 * 1024;
// File bodies up to this size are read and sent with their head.
constexpr std::uint64_t kSmallFileBytes = 64 * 1024;

using Parser = RequestParser;
using Clock = std::chrono::steady_clock;

// A peer that hangs up or times out is not worth a log line.
bool is_routine(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == beast::error::timeout || ec == asio::error::eof || ec == http::error::partial_message;
}

void fail(const boost::system::error_code& ec, const char* what) {
  if (is_routine(ec)) return;
  core::log::logger("dravik_server::web")->debug("{}: {}", what, ec.message());
}

Response plain_response(unsigned version, http::status status, std::string body) {
  Response response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

// The handler itself said "Connection: close".
bool asks_to_close(const Response& response) {
  for (const auto& token : http::token_list(response[http::field::connection])) {
    if (beast::iequals(token, "close")) return true;
  }
  return false;
}

bool expects_continue(const Request& head) {
  auto field = head.find(http::field::expect);
  return head.version() >= 11 && field != head.end() &&
         core::text::ascii_lower(std::string_view(field->value().data(), field->value().size())) == "100-continue";
}

// Reads and drops what is left of a body; false when more than `cap` bytes
// remain or the body fails.
asio::awaitable<bool> drain_body(ConnectionBody& body, std::uint64_t cap) {
  if (body.finished()) co_return true;
  if (body.failed() || body.still_owes_continue()) co_return false;
  if (auto announced = body.announced_length(); announced && *announced > cap) co_return false;
  std::vector<char> scratch(std::min<std::uint64_t>(kBodyChunkBytes, cap + 1));
  std::uint64_t dropped = 0;
  while (!body.finished()) {
    auto got = co_await body.read_some(scratch);
    if (!got) co_return false;
    dropped += *got;
    if (dropped > cap) co_return false;
  }
  co_return true;
}

// A connection the panel's own relay opened: any other local program could
// send the same header. The relay speaks from 127.0.0.1 only; a program on
// another loopback address may bind the same port number while a relay
// connection holds it, so the address counts as much as the port.
bool is_relay_connection(const tcp::endpoint& peer, const RelayPortRegistry* relay_ports) {
  return relay_ports != nullptr && peer.address() == boost::asio::ip::address(boost::asio::ip::address_v4::loopback()) &&
         relay_ports->contains(peer.port());
}

// The relay header is believed once per connection, on its first request,
// and only on a relay connection; every request then carries that verdict.
void apply_relay_header(Request& head, ConnectionInfo& info, bool first_request,
                        const RelayPortRegistry* relay_ports) {
  if (first_request) {
    const auto peer = info.remote.address();
    auto field = head.find(kRealIpHeader);
    if (field != head.end() && is_relay_connection(info.remote, relay_ports)) {
      auto named = net::client_address(peer, std::string_view(field->value().data(), field->value().size()));
      if (named != peer) info.relayed_client = named;
    }
  }
  head.erase(kRealIpHeader);
  if (info.relayed_client) head.set(kRealIpHeader, address_text(*info.relayed_client));
}

class Connection {
 public:
  Connection(beast::tcp_stream stream, Service& service, const ListenerLimits& limits,
             const RelayPortRegistry* relay_ports)
      : stream_(std::move(stream)), service_(service), limits_(limits), relay_ports_(relay_ports),
        buffer_(limits.max_header_bytes + kReadSlack) {
    boost::system::error_code ec;
    info_.remote = stream_.socket().remote_endpoint(ec);
  }

  asio::awaitable<void> run() {
    for (bool first = true;; first = false) {
      Parser parser;
      parser.header_limit(limits_.max_header_bytes);
      parser.body_limit(boost::none);  // each route applies its own limit
      if (!co_await read_head(parser)) break;
      // The head moves out: the parser reads the body by its own state, not by its fields.
      Request head{std::move(parser.get().base())};
      apply_relay_header(head, info_, first, relay_ports_);
      ConnectionBody body(stream_, buffer_, parser, limits_.idle_timeout, expects_continue(head));
      IncomingRequest incoming{std::move(head), body, info_};
      const bool is_head = incoming.message.method() == http::verb::head;
      bool keep_alive = incoming.message.keep_alive();
      const unsigned version = incoming.message.version();

      Reply reply = co_await serve(incoming);
      if (reply.handoff) {
        stream_.expires_never();
        co_await reply.handoff(stream_, incoming.message);
        co_return;
      }
      // A rest too long to drop is not read at all: the connection closes.
      if (!body.finished() && !can_drain(body)) keep_alive = false;
      if (asks_to_close(reply.response)) keep_alive = false;
      reply.response.version(version);
      reply.response.keep_alive(keep_alive);
      FileBody* file = reply.file ? &*reply.file : nullptr;
      if (!co_await write_response(reply.response, is_head, file, reply.constant_body)) co_return;
      if (!keep_alive) {
        co_await close_after_answer(body);
        co_return;
      }
      if (!co_await drain_body(body, limits_.drain_cap)) {
        close_send();
        co_return;
      }
    }
    close_send();
  }

 private:
  asio::awaitable<Reply> serve(IncomingRequest& incoming) {
    try {
      co_return co_await service_(incoming);
    } catch (const std::exception& error) {
      core::log::logger("dravik_server::web")->error("request handler failed: {}", error.what());
    }
    co_return plain_response(incoming.message.version(), http::status::internal_server_error,
                             "Internal Server Error");
  }

  bool can_drain(const ConnectionBody& body) const {
    if (body.failed() || body.still_owes_continue()) return false;
    auto announced = body.announced_length();
    return !announced || *announced <= limits_.drain_cap;
  }

  // Reads one request head. The wait for its first byte is the idle
  // timeout; from that byte on the whole head has header_timeout.
  asio::awaitable<bool> read_head(Parser& parser) {
    std::optional<Clock::time_point> deadline;
    while (!parser.is_header_done()) {
      if (!deadline && buffer_.size() > 0) deadline = Clock::now() + limits_.header_timeout;
      auto wait = limits_.idle_timeout;
      if (deadline) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
        if (wait.count() <= 0) co_return false;
      }
      stream_.expires_after(wait);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kAwait);
      if (!ec) continue;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
      } else if (is_parse_error(ec)) {
        co_await refuse(http::status::bad_request, "Bad Request");
      } else {
        fail(ec, "read");
        close_send();
      }
      co_return false;
    }
    co_return true;
  }

  // Answers a head that could not be read, then closes.
  asio::awaitable<void> refuse(http::status status, std::string text) {
    Response response = plain_response(11, status, std::move(text));
    response.keep_alive(false);
    if (co_await write_response(response, false)) close_send();
  }

  // Writes in slices so that the idle timeout covers a silent client, not a
  // slow one. The head is flattened and goes out with the body in one
  // gather write: the serializer's buffer sequences cost more than the copy.
  asio::awaitable<bool> write_response(Response& response, bool head_only, FileBody* file = nullptr,
                                       std::optional<std::string_view> constant_body = std::nullopt) {
    const auto status = response.result_int();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (bodiless || file || constant_body) response.body().clear();
    if (bodiless) constant_body.reset();
    if (file && !bodiless) {
      response.content_length(file->length);
    } else {
      response.prepare_payload();
      if (constant_body) response.content_length(constant_body->size());
    }
    // A small file goes out with the head in one write: fewer calls and
    // fewer segments than the head and then the kernel's copy.
    std::string small_file;
    if (file && !bodiless && !head_only && file->length <= kSmallFileBytes) {
      if (!read_small_file(*file, small_file)) co_return false;
      constant_body = small_file;
      file = nullptr;
    }
    const std::string_view body = constant_body ? *constant_body : std::string_view(response.body());
    const std::string head = response_head(response);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                  head_only ? asio::const_buffer() : asio::buffer(body)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    while (beast::buffer_bytes(rest) > 0) {
      stream_.expires_after(limits_.idle_timeout);
      auto [ec, n] = co_await stream_.async_write_some(rest, kAwait);
      if (ec) {
        fail(ec, "write");
        co_return false;
      }
      rest.consume(n);
    }
    if (file && !bodiless && !head_only) co_return co_await send_file(*file);
    co_return true;
  }

  // The whole of a small file body; false (logged) when it ends early.
  static bool read_small_file(const FileBody& file, std::string& into) {
    into.resize(static_cast<std::size_t>(file.length));
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::pread(file.file.get(), into.data() + got, into.size() - got,
                                static_cast<off_t>(file.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        core::log::logger("dravik_server::web")->warn("a file ended {} bytes before its announced length",
                                                      into.size() - got);
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The kernel copies the file to the socket; a full socket is waited for
  // within the idle timeout. A file shorter than announced ends the connection.
  asio::awaitable<bool> send_file(FileBody& file) {
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) {
      fail(ec, "file body");
      co_return false;
    }
    auto offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunkBytes));
      const ssize_t sent = ::sendfile(socket.native_handle(), file.file.get(), &offset, want);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        // A long file lets the other connections of this thread in between chunks.
        if (left > 0 && static_cast<std::size_t>(sent) == want) {
          co_await asio::post(stream_.get_executor(), asio::use_awaitable);
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!co_await wait_writable()) co_return false;
        continue;
      }
      if (sent == 0) {
        core::log::logger("dravik_server::web")->warn("a file ended {} bytes before its announced length", left);
      } else {
        fail(boost::system::error_code(errno, boost::system::system_category()), "file body");
      }
      co_return false;
    }
    co_return true;
  }

  // The socket's own wait is not covered by the stream's expiry: a timer
  // cancels it instead.
  asio::awaitable<bool> wait_writable() {
    auto& socket = stream_.socket();
    // Both run on the connection's strand; `waiting` keeps a late expiry off a socket that may be gone.
    auto waiting = std::make_shared<bool>(true);
    asio::steady_timer timer(stream_.get_executor(), limits_.idle_timeout);
    timer.async_wait([&socket, waiting](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec && *waiting) socket.cancel(ignored);
    });
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
    *waiting = false;
    timer.cancel();
    if (ec) fail(ec, "file body");
    co_return !ec;
  }

  // The client may still be sending a body nobody will read: take in a
  // bounded amount after the answer so it sees the answer, not a reset.
  asio::awaitable<void> close_after_answer(ConnectionBody& body) {
    close_send();
    if (body.finished() || body.failed() || body.still_owes_continue()) co_return;
    std::array<char, 16 * 1024> scratch;
    std::uint64_t dropped = 0;
    while (dropped <= limits_.linger_cap) {
      stream_.expires_after(limits_.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      dropped += n;
    }
  }

  void close_send() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  Service& service_;
  const ListenerLimits& limits_;
  const RelayPortRegistry* relay_ports_;
  beast::flat_buffer buffer_;
  ConnectionInfo info_;
};

asio::awaitable<void> serve_connection(beast::tcp_stream stream, Service service, ListenerLimits limits,
                                       std::shared_ptr<const RelayPortRegistry> relay_ports,
                                       Admission::Ticket ticket) {
  const Admission::Ticket held = std::move(ticket);
  Connection connection(std::move(stream), service, limits, relay_ports.get());
  co_await connection.run();
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  // The acceptor lives on a strand: stop() and the accept loop may otherwise
  // touch it from two threads at once.
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

HttpServer::HttpServer(asio::any_io_executor connections, tcp::acceptor acceptor, Service service,
                       ListenerLimits limits, std::shared_ptr<const RelayPortRegistry> relay_ports)
    : connections_(std::move(connections)),
      acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      limits_(limits),
      relay_ports_(std::move(relay_ports)),
      port_(acceptor_.local_endpoint().port()),
      admission_(std::make_unique<Admission>(limits_.max_connections, limits_.max_per_address)) {}

HttpServer::HttpServer(asio::any_io_executor connections, tcp::acceptor acceptor, Handler handler,
                       ListenerLimits limits, std::shared_ptr<const RelayPortRegistry> relay_ports)
    : HttpServer(std::move(connections), std::move(acceptor),
                 buffered_service(std::move(handler), limits.max_body_bytes), limits, std::move(relay_ports)) {}

void HttpServer::start() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                 asio::detached);
}

void HttpServer::stop() {
  // Closing must happen on the acceptor's own executor to be race-free.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  bool failing = false;  // one warning per run of failures, not one per pause
  while (acceptor_.is_open()) {
    // Each connection gets a strand of its own so connections run in parallel.
    // Named first: g++ 12 mishandles a temporary inside a co_await expression.
    auto strand = asio::make_strand(loops_ ? loops_() : connections_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kAwait);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      accept_failures_.fetch_add(1, std::memory_order_relaxed);
      if (!std::exchange(failing, true)) {
        core::log::logger("dravik_server::web")->warn("Accept failed on port {}: {}", port_, ec.message());
      }
      pause.expires_after(limits_.accept_pause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    failing = false;
    admit(std::move(socket));
  }
}

void HttpServer::admit(tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // The relay stands for many players, each capped at the game port.
  std::optional<std::string> address;
  if (!is_relay_connection(peer, relay_ports_.get())) address = address_text(peer.address());
  auto ticket = admission_->admit(address);
  if (!ticket) {
    core::log::logger("dravik_server::web")
        ->debug("Admin connection limit reached{}; closing socket", address ? " for " + *address : std::string());
    return;  // the socket closes unanswered
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto executor = socket.get_executor();
  // Named first: g++ 12 copies a temporary coroutine argument byte by byte.
  beast::tcp_stream stream(std::move(socket));
  asio::co_spawn(executor,
                 serve_connection(std::move(stream), service_, limits_, relay_ports_, std::move(*ticket)),
                 asio::detached);
}

Service buffered_service(Handler handler, std::uint64_t max_body_bytes) {
  return [handler = std::move(handler), max_body_bytes](IncomingRequest& incoming) -> asio::awaitable<Reply> {
    LimitedBody limited(incoming.body, max_body_bytes);
    StringSink sink(max_body_bytes);
    auto read = co_await pump_body(limited, sink);
    if (!read) {
      const bool too_large = read.error().kind == PumpError::Kind::Body
                                 ? read.error().body.kind == BodyError::Kind::TooLarge
                                 : read.error().sink.too_large;
      co_return plain_response(incoming.message.version(),
                               too_large ? http::status::payload_too_large : http::status::bad_request,
                               too_large ? "Request body is too large" : "Request body could not be read");
    }
    Request request = std::move(incoming.message);
    request.body() = std::move(sink.text());
    co_return co_await handler(std::move(request), incoming.connection);
  };
}

Response not_found_response(const Request& request) {
  Response response = plain_response(request.version(), http::status::not_found, "Not Found");
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace dravik::server::web::http
