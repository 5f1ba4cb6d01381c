#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/concurrency/worker_pool.hpp"
#include "server/web/routing/resume_with.hpp"

namespace dravik::server::web::routing {

// Why blocking work could not be run for a request.
enum class BlockingCallError {
  Busy,    // the pool refused the work for the whole wait (full, or stopping)
  Failed,  // the work threw (logged)
};

// One English sentence for the error.
std::string_view describe(BlockingCallError error);

struct BlockingCallLimits {
  // How long a request waits for room in the pool's queue before it is
  // turned away; the event loop stays free meanwhile.
  std::chrono::milliseconds queue_wait{10'000};
  // How often the queue is tried again while waiting.
  std::chrono::milliseconds retry_interval{20};
};

template <class R>
using BlockingOutcome = std::expected<R, BlockingCallError>;

namespace detail {

// Logs what escaped a blocking call; errors are values, so this is a bug.
void log_escaped_exception(const char* what);

template <class F, class R = std::invoke_result_t<F&>>
BlockingOutcome<R> invoke_guarded(F& fn) {
  try {
    return fn();
  } catch (const std::exception& error) {
    log_escaped_exception(error.what());
  } catch (...) {
    log_escaped_exception("unknown exception");
  }
  return std::unexpected(BlockingCallError::Failed);
}

// One attempt to queue `fn`; its result (or the refusal) resumes the caller
// on the caller's executor. `fn` lives in the awaiting frame, which stays
// suspended until the result is posted back.
// Queues `task` without waiting: a pool with try_submit (refusing at once) or
// a WorkerPool, whose submit() refuses at once when full. A refused task is
// dropped unrun.
template <class Pool, class Task>
bool try_queue(Pool& pool, Task task) {
  if constexpr (requires { pool.try_submit(std::move(task)); }) {
    return pool.try_submit(std::move(task)).has_value();
  } else {
    return pool.submit(std::move(task)).has_value();
  }
}

template <class Pool, class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<BlockingOutcome<R>> submit_once(Pool& pool, F& fn) {
  namespace asio = boost::asio;
  // The initiation captures references only: g++ 12 copies a coroutine's
  // by-value arguments byte by byte when they come from temporaries, which
  // breaks reference-counted members such as an executor.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
      [&pool, &fn](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Handler handler;
          // Keeps the event loop running while the work is away.
          asio::any_io_executor work;
        };
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto pending = std::make_shared<Pending>(
            Pending{std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked)});
        auto complete = [pending](BlockingOutcome<R> outcome) {
          resume_with(std::move(pending->work), std::move(pending->handler), std::move(outcome));
        };
        // A refused task is destroyed unrun; `pending` still holds the
        // handler, so the caller is resumed either way.
        if (!try_queue(pool, [&fn, complete]() { complete(invoke_guarded(fn)); })) {
          complete(std::unexpected(BlockingCallError::Busy));
        }
      },
      asio::use_awaitable);
}

}  // namespace detail

// Runs `fn` on `pool` (a core::concurrency::WorkerPool, or any pool with a
// try_submit that refuses at once) and resumes the calling coroutine with its result, so
// slow work (bcrypt, file writes) never occupies an event-loop thread. While
// the queue is full the call retries on a timer until `limits.queue_wait`
// has passed, then gives up with Busy.
template <class Pool, class F>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(Pool& pool, F fn,
                                                                              BlockingCallLimits limits = {}) {
  namespace asio = boost::asio;
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + limits.queue_wait;
  for (;;) {
    auto outcome = co_await detail::submit_once(pool, fn);
    const auto now = steady_clock::now();
    if (outcome || outcome.error() != BlockingCallError::Busy || now >= deadline) co_return outcome;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::min<steady_clock::duration>(limits.retry_interval, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return outcome;
  }
}

}  // namespace dravik::server::web::routing
