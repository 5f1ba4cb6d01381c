#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

namespace dravik::server::runtime {

// Watches Ctrl-C and SIGTERM from the moment it is built. The first signal
// requests the orderly shutdown; later ones are absorbed, so a second Ctrl-C
// cannot kill the process in the middle of it.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Returns once a signal has arrived (at once when one already has).
  boost::asio::awaitable<void> wait();
  bool requested() const { return requested_.load(); }

 private:
  void arm();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer released_;
  std::atomic<bool> requested_{false};
};

}  // namespace dravik::server::runtime
