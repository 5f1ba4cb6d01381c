#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

#include "server/runtime/io_threads.hpp"

namespace dravik::server::runtime {

// The multi-threaded runtime every task of the panel runs on: one io_context
// served by a fixed set of threads, and beside it single-threaded loops for
// connections that do best on one thread of their own (admin HTTP connections, the game-port relays).
class Runtime {
 public:
  Runtime(std::size_t threads, std::size_t connection_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // One of the connection loops, in turn.
  boost::asio::any_io_executor connection_loop() { return connection_loops_.next(); }

  // Runs `main` as the first task and returns its result once it has ended;
  // then every other task, on either kind of loop, is cancelled with the
  // runtime. An exception that escapes `main` is returned as status 1 after
  // `on_exception` heard it.
  int run(std::function<boost::asio::awaitable<int>()> main,
          const std::function<void(const char*)>& on_exception);

 private:
  // Before io_, so it outlives it: nothing on the main loop is left holding
  // an object of a connection loop that is already gone.
  IoThreads connection_loops_;
  boost::asio::io_context io_;
  std::size_t threads_;
};

// One thread per logical processor.
std::size_t default_thread_count();

}  // namespace dravik::server::runtime
