#include "server/web/http/connection_body.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <chrono>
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
// A body of announced length is waited on a slice at a time: a browser
// writes its uploads in pieces of a few KiB, and waking the reader for each
// would cost more than the copy. Bytes below the slice are taken after a
// short wait, so a slow client only waits that much longer per read.
constexpr std::size_t kBodySliceBytes = 128 * 1024;
constexpr std::chrono::milliseconds kBodySliceWait{200};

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
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      idle_(idle),
      owes_continue_(owes_continue),
      slice_timer_(stream.get_executor()) {
  if (auto left = parser_.content_length_remaining(); left && !parser_.chunked()) sized_left_ = *left;
}

ConnectionBody::~ConnectionBody() { set_low_water(1); }

void ConnectionBody::set_low_water(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (bytes == low_water_) return;
  const int value = static_cast<int>(bytes);
  // A refusal only costs wake-ups, never bytes: the mark is a hint.
  if (::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
    low_water_ = bytes;
  }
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
  // A wake-up may find nothing after all; zero bytes would read as the body's end.
  while (got == 0) {
    // Never more than the rest of the body, which may be all the client sends.
    const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), kBodySliceBytes));
    const boost::system::error_code waited = co_await wait_for_slice(slice);
    if (waited) co_return fail_with(BodyError::Kind::Failed, waited);
    auto taken = take_ready(room);
    if (!taken) co_return fail_with(BodyError::Kind::Failed, taken.error());
    got = *taken;
    unyielded_ = 0;
  }
  *sized_left_ -= got;
  if (*sized_left_ == 0) set_low_water(1);
  unyielded_ += got;
  if (unyielded_ >= kBodyYieldBytes) {
    unyielded_ = 0;
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
  }
  co_return got;
}

asio::awaitable<boost::system::error_code> ConnectionBody::wait_for_slice(std::size_t slice) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  set_low_water(slice);
  auto& socket = stream_.socket();
  const auto silent_until = Clock::now() + idle_;
  for (;;) {
    const auto now = Clock::now();
    if (now >= silent_until) co_return beast::error::timeout;
    slice_timer_.expires_after(std::min<Clock::duration>(kBodySliceWait, silent_until - now));
    auto woke = co_await (socket.async_wait(asio::socket_base::wait_read, kBodyAwait) ||
                          slice_timer_.async_wait(kBodyAwait));
    // Readable: the slice is there, or the client went away (take_ready tells which).
    if (woke.index() == 0) co_return std::get<0>(std::get<0>(woke));
    // A reader left behind (the connection is closing) ends the wait too.
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    boost::system::error_code ec;
    if (socket.available(ec) > 0 || ec) co_return boost::system::error_code{};
  }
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
