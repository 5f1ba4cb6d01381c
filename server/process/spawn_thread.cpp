#include "server/process/spawn_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace dravik::server::process {
namespace {

struct SpawnQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> jobs;
  bool started = false;
};

// Never destroyed: the thread must outlive every other part of the panel,
// static destructors included.
SpawnQueue& queue() {
  static auto* instance = new SpawnQueue();
  return *instance;
}

[[noreturn]] void serve(SpawnQueue& spawn) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(spawn.mutex);
      spawn.posted.wait(lock, [&] { return !spawn.jobs.empty(); });
      job = std::move(spawn.jobs.front());
      spawn.jobs.pop_front();
    }
    // Jobs report their own errors; nothing may end this thread.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace

bool post_to_spawn_thread(std::function<void()> job) {
  auto& spawn = queue();
  {
    std::lock_guard lock(spawn.mutex);
    if (!spawn.started) {
      try {
        std::thread(serve, std::ref(spawn)).detach();
      } catch (const std::system_error&) {
        return false;
      }
      spawn.started = true;
    }
    spawn.jobs.push_back(std::move(job));
  }
  spawn.posted.notify_one();
  return true;
}

}  // namespace dravik::server::process
