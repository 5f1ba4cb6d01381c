#include "server/runtime/periodic_task.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::server::runtime {

namespace asio = boost::asio;

// The loop and every timer operation run on one strand, so stop() from any
// thread only posts the cancel there.
struct PeriodicTask::State {
  State(const asio::any_io_executor& executor, std::chrono::milliseconds period, std::function<void()> tick)
      : strand(asio::make_strand(executor)), timer(strand), period(period), tick(std::move(tick)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  const std::chrono::milliseconds period;
  const std::function<void()> tick;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> run(std::shared_ptr<PeriodicTask::State> state) {
  while (!state->stopped.load()) {
    state->tick();
    if (state->stopped.load()) break;
    state->timer.expires_after(state->period);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::shared_ptr<PeriodicTask> PeriodicTask::spawn(const asio::any_io_executor& executor,
                                                  std::chrono::milliseconds period, std::function<void()> tick) {
  auto state = std::make_shared<State>(executor, period, std::move(tick));
  asio::co_spawn(state->strand, run(state), asio::detached);
  return std::shared_ptr<PeriodicTask>(new PeriodicTask(std::move(state)));
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  if (state_->stopped.exchange(true)) return;
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace dravik::server::runtime
