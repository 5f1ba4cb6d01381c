#include "server/multiplexer/relay_pump.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "server/multiplexer/awaitable_result.hpp"
#include "server/multiplexer/splice_pipe.hpp"

namespace dravik::server::multiplexer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Transfers in a row before a direction yields its thread to other connections.
constexpr int kInlineTransfers = 64;

bool would_block(const boost::system::error_code& code) {
  return code == asio::error::would_block || code == asio::error::try_again;
}

bool ours_to_report(const boost::system::error_code& code) {
  // Closed by the other direction's failure or the idle watch.
  return code != asio::error::operation_aborted && code != asio::error::bad_descriptor;
}

// What one step of a direction came to.
enum class Step { moved, wait_read, wait_write, ended, failed };

// The direction's state between steps: a copy buffer first, a pipe once
// the direction has proved busy (or the copy for good if no pipe opens).
class Direction {
 public:
  Direction(tcp::socket& from, tcp::socket& to, RelayState& state) : from_(from), to_(to), state_(state) {}

  Step step() {
    // Only between chunks: bytes still in the buffer go out before any through the pipe.
    if (!pipe_ && !copy_only_ && moved_ >= kSpliceAfterBytes && sent_ == filled_) {
      if (auto opened = SplicePipe::open()) {
        pipe_.emplace(std::move(*opened));
      } else {
        copy_only_ = true;
      }
    }
    return pipe_ ? splice_step() : copy_step();
  }

 private:
  // Sends what the buffer still holds, then reads the next chunk.
  Step copy_step() {
    boost::system::error_code error;
    while (sent_ < filled_) {
      sent_ += to_.write_some(asio::buffer(buffer_.data() + sent_, filled_ - sent_), error);
      if (would_block(error)) return Step::wait_write;
      if (error) return failed(error);
    }
    filled_ = from_.read_some(asio::buffer(buffer_), error);
    sent_ = 0;
    if (would_block(error)) return Step::wait_read;
    if (error == asio::error::eof) return ended();
    if (error) return failed(error);
    return moved(filled_);
  }

  // Empties the pipe into the receiver, then fills it from the sender.
  Step splice_step() {
    while (pipe_->held() > 0) {
      auto drained = pipe_->drain(to_.native_handle());
      if (!drained && would_block(drained.error())) return Step::wait_write;
      if (!drained) return failed(drained.error());
    }
    auto filled = pipe_->fill(from_.native_handle());
    if (!filled && would_block(filled.error())) return Step::wait_read;
    if (!filled) return failed(filled.error());
    if (*filled == 0) return ended();
    return moved(*filled);
  }

  Step moved(std::size_t count) {
    moved_ += count;
    state_.last_activity = std::chrono::steady_clock::now();
    return Step::moved;
  }

  Step ended() {
    boost::system::error_code ignored;
    to_.shutdown(tcp::socket::shutdown_send, ignored);
    return Step::ended;
  }

  Step failed(const boost::system::error_code& error) {
    if (ours_to_report(error)) state_.fail(error);
    return Step::failed;
  }

  tcp::socket& from_;
  tcp::socket& to_;
  RelayState& state_;
  std::array<char, kRelayBufferBytes> buffer_;
  std::size_t filled_ = 0;
  std::size_t sent_ = 0;
  std::uint64_t moved_ = 0;
  std::optional<SplicePipe> pipe_;
  bool copy_only_ = false;
};

}  // namespace

void RelayState::fail(const boost::system::error_code& code) {
  if (!failure) failure = code;
  boost::system::error_code ignored;
  client.close(ignored);
  backend.close(ignored);
}

// A transfer that can go ahead is made at once; only a socket that would
// block is waited for, which saves a trip through the scheduler per chunk.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, RelayState& state) {
  Direction direction(from, to, state);
  int streak = 0;
  for (;;) {
    const auto step = direction.step();
    if (step == Step::ended || step == Step::failed) co_return;
    if (step == Step::moved) {
      if (++streak == kInlineTransfers) {
        streak = 0;
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    streak = 0;
    const bool reading = step == Step::wait_read;
    auto& waited = reading ? from : to;
    const auto wait = reading ? tcp::socket::wait_read : tcp::socket::wait_write;
    auto [error] = co_await waited.async_wait(wait, kAwaitResult);
    if (error) {
      if (ours_to_report(error)) state.fail(error);
      co_return;
    }
  }
}

}  // namespace dravik::server::multiplexer
