#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/auth/clock.hpp"

namespace dravik::server::auth {

class RateLimiter;
class SessionStore;

// The periodic task runs a pass at once, then every period.
inline constexpr std::chrono::seconds kCleanupPeriod{120};

struct CleanupTargets {
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<RateLimiter> login_limiter;
  std::shared_ptr<RateLimiter> wake_limiter;
  // Drops the join tickets that expired by `now` (monotonic); runs first.
  std::function<void(MonotonicTime now)> purge_join_tickets;
};

struct CleanupTime {
  std::int64_t unix_seconds = 0;
  MonotonicTime monotonic{};
};

CleanupTime cleanup_time_now(const Clock& clock);

// One clean-up pass: join tickets, session records and cutoffs, then the
// run-out windows of the login limiter and of the wake limiter, each under
// its own lock and one after the other. Missing targets are skipped.
void run_cleanup_pass(const CleanupTargets& targets, CleanupTime now);

}  // namespace dravik::server::auth
