#include "server/web/http/connection_body.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace dravik::server::web::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kBodyAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
// Past this many bytes taken without waiting, a body read lets the other
// work of its thread in before it goes on.
constexpr std::size_t kBodyYieldBytes = 1024 * 1024;

// A body cut short reads the same whichever way it was framed.
boost::system::error_code cut_short(boost::system::error_code ec) {
  return ec == asio::error::eof ? http::make_error_code(http::error::partial_message) : ec;
}

}  // namespace

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

ConnectionBody::ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                               std::chrono::milliseconds idle, bool owes_continue)
    : stream_(stream), buffer_(buffer), parser_(parser), idle_(idle), owes_continue_(owes_continue) {
  if (auto left = parser_.content_length_remaining(); left && !parser_.chunked()) sized_left_ = *left;
}

std::optional<std::uint64_t> ConnectionBody::announced_length() const {
  auto length = parser_.content_length();
  if (!length) return std::nullopt;
  return *length;
}

asio::awaitable<std::expected<std::size_t, BodyError>> ConnectionBody::read_some(std::span<char> out) {
  if (finished() || out.empty()) co_return std::size_t{0};
  if (failure_) co_return std::unexpected(*failure_);
  if (owes_continue_) {
    owes_continue_ = false;
    stream_.expires_after(idle_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinueLine), kBodyAwait);
    if (ec) co_return fail_with(BodyError::Kind::Failed, ec);
  }
  if (sized_left_) co_return co_await read_sized(out);
  co_return co_await read_chunked(out);
}

// Bytes that came with the head go first. Never past the body's end, so a
// pipelined request stays unread for the next turn.
asio::awaitable<std::expected<std::size_t, BodyError>> ConnectionBody::read_sized(std::span<char> out) {
  const auto room = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *sized_left_)));
  std::size_t got = asio::buffer_copy(asio::buffer(room.data(), room.size()), buffer_.data());
  buffer_.consume(got);
  auto ready = take_ready(room.subspan(got));
  if (!ready && got == 0) co_return fail_with(BodyError::Kind::Failed, ready.error());
  got += ready.value_or(0);
  if (got == 0) {
    stream_.expires_after(idle_);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kBodyAwait);
    if (ec) co_return fail_with(BodyError::Kind::Failed, cut_short(ec));
    got = n + take_ready(room.subspan(n)).value_or(0);
    unyielded_ = 0;
  }
  *sized_left_ -= got;
  unyielded_ += got;
  if (unyielded_ >= kBodyYieldBytes) {
    unyielded_ = 0;
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
  }
  co_return got;
}

asio::awaitable<std::expected<std::size_t, BodyError>> ConnectionBody::read_chunked(std::span<char> out) {
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    stream_.expires_after(idle_);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kBodyAwait);
    const std::size_t got = out.size() - parser_.get().body().size;
    parser_.get().body().data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail_with(is_parse_error(ec) ? BodyError::Kind::Malformed : BodyError::Kind::Failed, ec);
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

std::expected<std::size_t, boost::system::error_code> ConnectionBody::take_ready(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::recv(stream_.socket().native_handle(), out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (got > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
    return std::unexpected(n == 0 ? cut_short(asio::error::eof)
                                  : boost::system::error_code(errno, boost::system::system_category()));
  }
  return got;
}

std::unexpected<BodyError> ConnectionBody::fail_with(BodyError::Kind kind, const boost::system::error_code& ec) {
  failure_ = BodyError{kind, ec.message()};
  return std::unexpected(*failure_);
}

}  // namespace dravik::server::web::http
