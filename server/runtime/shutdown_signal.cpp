/*
 * Turns the first SIGINT or SIGTERM into a lasting release of the coroutines in wait(). A timer
 * set to the end of time serves as the event, and the signal handler cancels it on the strand.
 */
#include "server/runtime/shutdown_signal.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace dravik::server::runtime {

namespace asio = boost::asio;

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)),
      signals_(strand_, SIGINT, SIGTERM),
      released_(strand_, asio::steady_timer::time_point::max()) {
  arm();
}

void ShutdownSignal::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    // Destroying the signal set also ends the wait with an error, so nothing of this object may be
    // touched here.
    if (ec) return;
    if (!requested_.exchange(true)) released_.cancel();
    arm();
  });
}

asio::awaitable<void> ShutdownSignal::wait() {
  // The timer is only touched on the strand; its cancellation is the release.
  co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
  // The handler shares the strand, so it cannot cancel between this check and the wait, where the
  // release would be missed.
  if (requested_.load()) co_return;
  boost::system::error_code ec;
  co_await released_.async_wait(asio::bind_executor(strand_, asio::redirect_error(asio::use_awaitable, ec)));
}

}  // namespace dravik::server::runtime
