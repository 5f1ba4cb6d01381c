#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace dravik::server::runtime {

// Event loops of one thread each, handed out in turn. A connection that
// keeps to one of them has every handler run on the thread that saw its
// socket ready: no hand-over to another thread per event, as a loop shared
// by many threads does, and no second thread to wake for each chunk.
class IoThreads {
 public:
  explicit IoThreads(std::size_t count);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  // Stops and joins; work still queued is destroyed unrun with the loops.
  ~IoThreads();

  // Starts one thread per loop; a second call does nothing.
  void start();
  // Stops every loop and joins its thread; later calls do nothing.
  void stop();

  // The next loop's executor, round robin. Work given to a loop before
  // start() runs once it starts.
  boost::asio::any_io_executor next();
  std::size_t size() const { return loops_.size(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace dravik::server::runtime
