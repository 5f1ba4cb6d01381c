/*
 * Keeps a fixed set of single-threaded event loops, each held open by a work guard, and hands out
 * their executors in turn. The loops exist from construction on, so work can be queued before
 * start() launches the threads. stop() is final: a start() after it does nothing.
 */
#include "server/runtime/io_threads.hpp"

#include <algorithm>

namespace dravik::server::runtime {

IoThreads::IoThreads(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  guards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A hint of one: each loop is run by a single thread, though others post to it.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::start() {
  if (started_ || stopped_) return;
  started_ = true;
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    threads_.emplace_back([loop = loop.get()] { loop->run(); });
  }
}

void IoThreads::stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

boost::asio::any_io_executor IoThreads::next() {
  // Relaxed order is enough, as the counter publishes no other data. With 3 loops, successive
  // calls pick 0, 1, 2, 0.
  const auto index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->get_executor();
}

}  // namespace dravik::server::runtime
