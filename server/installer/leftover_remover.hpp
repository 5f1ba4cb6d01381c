#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace dravik::server::installer {

// Removes the install folders set aside beside server folders
// (remove_set_aside_leftovers) on one thread of its own, a folder at a time
// in the order asked: such a tree may hold anything an installer wrote, and
// its removal holds up no start, stop or shutdown. The thread starts with
// the first request.
class LeftoverRemover {
 public:
  LeftoverRemover() = default;
  ~LeftoverRemover() { stop(); }

  LeftoverRemover(const LeftoverRemover&) = delete;
  LeftoverRemover& operator=(const LeftoverRemover&) = delete;

  // Queues the removal of what is set aside beside `server_dir` (once, while
  // it waits). Does nothing once stopped.
  void remove_beside(const std::filesystem::path& server_dir);

  // Ends the removal under way before its next entry and drops the queue;
  // what is left waits for the next start. Returns once the thread has ended
  // (a single entry's removal at most). Idempotent.
  void stop();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::filesystem::path> queue_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace dravik::server::installer
