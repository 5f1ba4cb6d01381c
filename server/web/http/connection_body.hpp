#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "server/web/http/body_reader.hpp"

namespace dravik::server::web::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The client sent something that is not HTTP, as opposed to going away.
bool is_parse_error(const boost::system::error_code& ec);

// Reads the body of the request whose head `parser` has read, as the service
// asks for it. A body of announced length goes from the socket straight into
// the caller's buffer, as much as the socket holds per read; a chunked body
// passes through the parser, a buffer of the connection at a time.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                 std::chrono::milliseconds idle, bool owes_continue);
  // The socket wakes its reader for any byte again, for the next request.
  ~ConnectionBody();
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;

  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override;
  std::optional<std::uint64_t> announced_length() const override;
  bool finished() const override { return sized_left_ ? *sized_left_ == 0 : parser_.is_done(); }
  bool failed() const { return failure_.has_value(); }
  // True while the client still waits for "100 Continue" before it sends.
  bool still_owes_continue() const { return owes_continue_; }

 private:
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_sized(std::span<char> out);
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_chunked(std::span<char> out);
  // What the socket holds now, without waiting; an error only when nothing was taken.
  std::expected<std::size_t, boost::system::error_code> take_ready(std::span<char> out);
  std::unexpected<BodyError> fail_with(BodyError::Kind kind, const boost::system::error_code& ec);
  // Waits until the socket holds `slice` bytes, or holds any byte at the end
  // of a short wait; an error once it stayed silent for the idle timeout.
  boost::asio::awaitable<boost::system::error_code> wait_for_slice(std::size_t slice);
  // Sets the socket's receive low-water mark when it differs from the last one set.
  void set_low_water(std::size_t bytes);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::chrono::milliseconds idle_;
  bool owes_continue_;
  // Bytes of a body of announced length still to come; nothing for a chunked body.
  std::optional<std::uint64_t> sized_left_;
  std::size_t unyielded_ = 0;
  std::size_t low_water_ = 1;  // the socket's default
  boost::asio::steady_timer slice_timer_;
  std::optional<BodyError> failure_;
};

}  // namespace dravik::server::web::http
