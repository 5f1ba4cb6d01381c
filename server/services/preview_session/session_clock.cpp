#include "server/services/preview_session/session_clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/log/logging.hpp"

namespace dravik::server::services::preview_session {
namespace {

// Even with nothing queued the timer thread wakes now and then: no wait of
// its own is without an end.
constexpr std::chrono::seconds kIdleWake{1};

class SteadySessionClock final : public SessionClock {
 public:
  SteadySessionClock() : thread_([this] { run(); }) {}

  ~SteadySessionClock() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void run_after(std::chrono::milliseconds delay, Task task) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      due_.emplace(now() + delay, std::move(task));
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const TimePoint wake = due_.empty() ? now() + kIdleWake : std::min(due_.begin()->first, now() + kIdleWake);
      changed_.wait_until(lock, wake);
      while (!stopping_ && !due_.empty() && due_.begin()->first <= now()) {
        Task task = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        lock.unlock();
        try {
          task();
        } catch (const std::exception& error) {
          core::log::logger("dravik_server::services::preview_session")->warn("A delayed console write failed: {}",
                                                                             error.what());
        }
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<TimePoint, Task> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SessionClock> steady_session_clock() { return std::make_shared<SteadySessionClock>(); }

}  // namespace dravik::server::services::preview_session
