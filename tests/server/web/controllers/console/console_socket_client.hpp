#pragma once

// A blocking WebSocket client for the console over loopback; every read
// gives up after the timeout, so a silent server cannot hang a test.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::tests {

class ConsoleClient {
 public:
  ConsoleClient(std::uint16_t port, const std::string& path, std::optional<std::string> origin = std::nullopt,
                std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : socket_(io_) {
    namespace asio = boost::asio;
    socket_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    socket_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& request) {
          if (origin) request.set(boost::beast::http::field::origin, *origin);
        }));
    socket_.handshake("127.0.0.1", path);
  }

  void send(std::string_view text) {
    socket_.text(true);
    socket_.write(boost::asio::buffer(text.data(), text.size()));
  }
  void send_binary(std::string_view bytes) {
    socket_.binary(true);
    socket_.write(boost::asio::buffer(bytes.data(), bytes.size()));
  }
  void close() { socket_.close(boost::beast::websocket::close_code::normal); }

  // The next text frame; nothing once the connection ended (see ended_by()).
  std::optional<std::string> next() {
    boost::beast::flat_buffer buffer;
    socket_.read(buffer, error_);
    if (error_) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Why next() gave nothing: websocket::error::closed after a close frame.
  boost::system::error_code ended_by() const { return error_; }
  // The close frame's code as the server sent it.
  boost::beast::websocket::close_reason close_reason() const { return socket_.reason(); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  boost::system::error_code error_;
};

}  // namespace dravik::tests
