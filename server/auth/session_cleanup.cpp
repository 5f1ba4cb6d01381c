/*
 * Purges expired join tickets, sessions and limiter windows against one pair of clock readings.
 * Sessions are judged by Unix seconds, as token expiries are, and the rest by monotonic time.
 */
#include "server/auth/session_cleanup.hpp"

#include "server/auth/rate_limiter.hpp"
#include "server/auth/session_store.hpp"

namespace dravik::server::auth {

CleanupTime cleanup_time_now(const Clock& clock) { return {clock.unix_seconds(), clock.monotonic()}; }

void run_cleanup_pass(const CleanupTargets& targets, CleanupTime now) {
  if (targets.purge_join_tickets) targets.purge_join_tickets(now.monotonic);
  if (targets.sessions) targets.sessions->purge_sessions(now.unix_seconds);
  if (targets.login_limiter) targets.login_limiter->purge(now.monotonic);
  if (targets.wake_limiter) targets.wake_limiter->purge(now.monotonic);
}

}  // namespace dravik::server::auth
