/*
 * Runs a main coroutine on an io_context served by several threads, with the connection loops
 * beside it, and turns its end into an exit status. The calling thread serves the context too, so
 * run() returns once main has ended and the threads are joined.
 */
#include "server/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace dravik::server::runtime {

Runtime::Runtime(std::size_t threads, std::size_t connection_threads)
    : connection_loops_(connection_threads),
      io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      threads_(std::max<std::size_t>(threads, 1)) {}

// hardware_concurrency() may return 0 when the count is unknown.
std::size_t default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

int Runtime::run(std::function<boost::asio::awaitable<int>()> main,
                 const std::function<void(const char*)>& on_exception) {
  int status = 1;
  auto work = boost::asio::make_work_guard(io_);
  boost::asio::co_spawn(io_, main(), [&](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        on_exception(e.what());
      } catch (...) {
        on_exception("unknown exception");
      }
    } else {
      status = result;
    }
    work.reset();
    // Resetting the guard alone would leave run() waiting for the tasks still pending; stop()
    // makes it return regardless.
    io_.stop();
  });

  connection_loops_.start();
  std::vector<std::jthread> pool;
  // Counts from 1 because the caller is the first worker: with threads_ at 4, three are spawned.
  for (std::size_t i = 1; i < threads_; ++i) {
    pool.emplace_back([this] { io_.run(); });
  }
  io_.run();
  for (auto& t : pool) t.join();
  connection_loops_.stop();
  return status;
}

}  // namespace dravik::server::runtime
