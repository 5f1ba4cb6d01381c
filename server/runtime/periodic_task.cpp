/*
 * Runs a tick in a coroutine loop whose state is shared with the handle that spawn() returns. The
 * loop alternates between the tick and a timer pause until the stopped flag is set. stop() sets
 * that flag and posts a timer cancel to the strand, which cuts a pending pause short. The
 * coroutine and the posted cancel each own the state, so it can outlive the handle.
 */
#include "server/runtime/periodic_task.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace dravik::server::runtime {

namespace asio = boost::asio;

// The loop and every timer operation run on one strand, so stop() from any
// thread only posts the cancel there.
struct PeriodicTask::State {
  State(const asio::any_io_executor& executor, std::chrono::milliseconds first_delay,
        std::chrono::milliseconds period, AwaitableTick tick)
      : strand(asio::make_strand(executor)),
        timer(strand),
        first_delay(first_delay),
        period(period),
        tick(std::move(tick)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  const std::chrono::milliseconds first_delay;
  const std::chrono::milliseconds period;
  const AwaitableTick tick;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> pause(PeriodicTask::State& state, std::chrono::milliseconds delay) {
  state.timer.expires_after(delay);
  boost::system::error_code ec;
  // A cancelled wait ends up in ec instead of throwing, so the loop simply resumes and looks at
  // the flag again.
  co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> run(std::shared_ptr<PeriodicTask::State> state) {
  if (state->first_delay.count() > 0 && !state->stopped.load()) co_await pause(*state, state->first_delay);
  while (!state->stopped.load()) {
    try {
      co_await state->tick();
    } catch (const std::exception& e) {
      spdlog::error("Periodic task pass failed: {}", e.what());
    }
    // If stop() came while the tick was suspended, its cancel may already have run with no wait
    // pending. Without this check the loop would then sleep a whole period before ending. A stop()
    // after the check is not lost either: its cancel has to queue on the strand until the wait has
    // begun.
    if (state->stopped.load()) break;
    co_await pause(*state, state->period);
  }
}

}  // namespace

std::shared_ptr<PeriodicTask> PeriodicTask::spawn(const asio::any_io_executor& executor,
                                                  std::chrono::milliseconds period, Tick tick) {
  // The lambda lives in the state as long as the loop does, so its coroutine
  // frame may refer to the captured tick.
  return spawn(executor, std::chrono::milliseconds::zero(), period,
               [tick = std::move(tick)]() -> asio::awaitable<void> {
                 // A plain tick runs without suspending, so it holds the strand for its whole
                 // length.
                 tick();
                 co_return;
               });
}

std::shared_ptr<PeriodicTask> PeriodicTask::spawn(const asio::any_io_executor& executor,
                                                  std::chrono::milliseconds first_delay,
                                                  std::chrono::milliseconds period, AwaitableTick tick) {
  auto state = std::make_shared<State>(executor, first_delay, period, std::move(tick));
  // The coroutine gets its own copy of the pointer, which must be made before the state is moved
  // into the handle below.
  asio::co_spawn(state->strand, run(state), asio::detached);
  return std::shared_ptr<PeriodicTask>(new PeriodicTask(std::move(state)));
}

PeriodicTask::~PeriodicTask() { stop(); }

bool PeriodicTask::stopped() const { return state_->stopped.load(); }

void PeriodicTask::stop() {
  // The exchange lets one caller through, so repeated calls, including the destructor's, post no
  // second cancel.
  if (state_->stopped.exchange(true)) return;
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace dravik::server::runtime
