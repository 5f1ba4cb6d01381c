#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

namespace dravik::server::runtime {

// The multi-threaded runtime every task of the panel runs on: one io_context
// served by a fixed set of threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `main` as the first task and returns its result once it has ended;
  // then every other task is cancelled with the runtime. An exception that
  // escapes `main` is returned as status 1 after `on_exception` heard it.
  int run(std::function<boost::asio::awaitable<int>()> main,
          const std::function<void(const char*)>& on_exception);

 private:
  boost::asio::io_context io_;
  std::size_t threads_;
};

// One thread per logical processor.
std::size_t default_thread_count();

}  // namespace dravik::server::runtime
