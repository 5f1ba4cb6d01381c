/*
 * Runs callbacks after a delay on a single background thread, which is started by the first
 * request. Each request is posted to the io_context, where a timer is made that runs the call when
 * due. Calls share the thread, so a slow one holds up those after it.
 */
#include "server/runtime/delayed_calls.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <mutex>
#include <thread>

#include "core/log/logging.hpp"

namespace dravik::server::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "dravik_server::runtime";

class TimerThread final : public DelayedCalls {
 public:
  // The work guard keeps io_.run() from returning while no timer is pending; otherwise the thread
  // would end between calls.
  TimerThread() : work_(asio::make_work_guard(io_)) {}

  ~TimerThread() override {
    work_.reset();
    // Stopping does not wait for pending timers: calls not yet due are dropped without running.
    io_.stop();
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // Dropped from one of its own calls: the thread ends by itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void after(std::chrono::milliseconds delay, Call call) override {
    start();
    // Taken on the caller's side, so time spent queued in the io_context counts towards the delay.
    const auto due = asio::steady_timer::clock_type::now() + delay;
    auto shared = std::make_shared<Call>(std::move(call));
    // Timers are made on the thread that runs them.
    asio::post(io_, [this, due, shared] {
      auto timer = std::make_shared<asio::steady_timer>(io_, due);
      // The handler holds the timer's own pointer, because destroying the timer earlier would
      // cancel the wait.
      timer->async_wait([timer, shared](const boost::system::error_code& ec) {
        if (ec) return;
        try {
          (*shared)();
        } catch (const std::exception& error) {
          core::log::logger(kLogTarget)->error("A delayed call failed: {}", error.what());
        }
      });
    });
  }

 private:
  void start() {
    // The lock keeps two simultaneous first requests from each starting a thread.
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<DelayedCalls> make_timer_thread() { return std::make_shared<TimerThread>(); }

}  // namespace dravik::server::runtime
