#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/web/http/body_reader.hpp"

// Declared, not included: Beast's stream header is the heaviest of all, and
// only the listener and the WebSocket upgrade use the stream itself.
namespace boost::beast {
template <class Protocol, class Executor, class RatePolicy>
class basic_stream;
}  // namespace boost::beast

namespace dravik::server::web::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// boost::beast::tcp_stream.
using TcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, boost::beast::unlimited_rate_policy>;

// What a handler knows about the connection a request came on.
struct ConnectionInfo {
  boost::asio::ip::tcp::endpoint remote;
  // The client the panel's game-port relay named (x-dravik-real-ip) in the
  // first request of a connection it opened (a loopback peer whose port is in
  // the relay port registry). Later requests on the connection cannot change
  // it: the listener replaces their relay header by this one.
  std::optional<boost::asio::ip::address> relayed_client;
};

// Takes over the connection after a request asked to leave HTTP (a WebSocket
// upgrade); `request` is the head that asked. The connection ends when the
// returned task does.
using ConnectionHandoff = std::function<boost::asio::awaitable<void>(TcpStream& stream, Request& request)>;

// An open file sent as a response body: `length` bytes from `offset`. The
// listener streams it in bounded chunks and sets Content-Length itself.
struct FileBody {
  core::fs::OwnedFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What a service answers: a response (its body a string, or a file that
// follows the head), or the hand-off of the connection.
struct Reply {
  Reply(Response answer) : response(std::move(answer)) {}  // NOLINT: a response is a reply
  Reply(Response head, FileBody body) : response(std::move(head)), file(std::move(body)) {}
  explicit Reply(ConnectionHandoff takeover) : handoff(std::move(takeover)) {}

  // `head` with a body that lives as long as the program (the embedded
  // client's files): written from where it lies, never copied.
  static Reply with_constant_body(Response head, std::string_view bytes) {
    Reply reply(std::move(head));
    reply.constant_body = bytes;
    return reply;
  }

  // `head` with a body shared with a cache: the reply holds it until sent,
  // so a cached body goes out without a copy even if the cache lets go.
  static Reply with_shared_body(Response head, std::shared_ptr<const std::string> bytes) {
    Reply reply = with_constant_body(std::move(head), *bytes);
    reply.body_owner = std::move(bytes);
    return reply;
  }

  Response response;
  std::optional<FileBody> file;
  // When set, the body sent instead of response.body().
  std::optional<std::string_view> constant_body;
  // Keeps a shared constant_body alive.
  std::shared_ptr<const void> body_owner;
  ConnectionHandoff handoff;
};

// One request as the listener hands it on, before any of its body is read:
// `message` holds the head (its body member stays empty), `body` reads the
// body from the connection on demand.
struct IncomingRequest {
  Request message;
  BodyReader& body;
  ConnectionInfo connection;
};

using Service = std::function<boost::asio::awaitable<Reply>(IncomingRequest&)>;

// A handler of whole requests, body included (buffered up to
// ListenerLimits::max_body_bytes).
using Handler = std::function<boost::asio::awaitable<Response>(Request, ConnectionInfo)>;

}  // namespace dravik::server::web::http
