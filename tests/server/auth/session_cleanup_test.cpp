/*
 * Runs cleanup passes by hand over real stores that share one manual clock, and checks what each
 * pass removes. The join ticket hook records when it was called and how many sessions existed
 * then, which reveals the order of the steps.
 */
#include "server/auth/session_cleanup.hpp"

#include <gtest/gtest.h>

#include "server/auth/rate_limiter.hpp"
#include "server/auth/session_store.hpp"

namespace dravik::server::auth {
namespace {

using namespace std::chrono_literals;

TEST(SessionCleanupTest, OnePassPurgesEveryStoreThatRanOut) {
  auto clock = std::make_shared<ManualClock>(1'000'000);
  CleanupTargets targets{std::make_shared<SessionStore>(clock), std::make_shared<RateLimiter>(kLoginLimit, clock),
                         std::make_shared<RateLimiter>(kWakeLimit, clock), nullptr};
  // Tickets go first: the hook sees the sessions not yet purged.
  std::vector<std::pair<MonotonicTime, std::size_t>> ticket_purges;
  targets.purge_join_tickets = [&](MonotonicTime now) {
    ticket_purges.emplace_back(now, targets.sessions->session_count());
  };
  targets.sessions->register_session("ends", "a", 1'000'000, 1'000'100);
  targets.sessions->register_session("stays", "a", 1'000'000, 1'050'000);
  ASSERT_TRUE(targets.login_limiter->check("login"));
  ASSERT_TRUE(targets.wake_limiter->check("wake"));

  // At 161 s the 60 s wake window is over and "ends" is 61 s past its expiry, while the 900 s
  // login window and "stays" are still running.
  clock->advance(161s);
  run_cleanup_pass(targets, cleanup_time_now(*clock));
  // A count of 2 proves that the hook ran before the expired session was removed.
  EXPECT_EQ(ticket_purges, (std::vector<std::pair<MonotonicTime, std::size_t>>{{clock->monotonic(), 2}}));
  EXPECT_FALSE(targets.sessions->find_session("ends"));
  EXPECT_TRUE(targets.sessions->find_session("stays"));
  EXPECT_EQ(targets.login_limiter->key_count(), 1u);
  EXPECT_EQ(targets.wake_limiter->key_count(), 0u);

  // Now 1061 s in, the login window has run out as well.
  clock->advance(900s);
  run_cleanup_pass(targets, cleanup_time_now(*clock));
  EXPECT_EQ(targets.login_limiter->key_count(), 0u);
  // Missing targets are skipped.
  run_cleanup_pass(CleanupTargets{}, cleanup_time_now(*clock));
}

}  // namespace
}  // namespace dravik::server::auth
