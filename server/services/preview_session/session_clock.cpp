/*
 * Implements the session clock with the steady clock for reading time and a shared timer for
 * delayed tasks. Changes to the system time do not move now().
 */
#include "server/services/preview_session/session_clock.hpp"

#include <utility>

namespace dravik::server::services::preview_session {
namespace {

class SteadySessionClock final : public SessionClock {
 public:
  explicit SteadySessionClock(std::shared_ptr<runtime::DelayedCalls> calls) : calls_(std::move(calls)) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void run_after(std::chrono::milliseconds delay, Task task) override { calls_->after(delay, std::move(task)); }

 private:
  // Shared ownership keeps the timer object alive for as long as this clock exists.
  std::shared_ptr<runtime::DelayedCalls> calls_;
};

}  // namespace

std::shared_ptr<SessionClock> steady_session_clock(std::shared_ptr<runtime::DelayedCalls> calls) {
  return std::make_shared<SteadySessionClock>(std::move(calls));
}

}  // namespace dravik::server::services::preview_session
