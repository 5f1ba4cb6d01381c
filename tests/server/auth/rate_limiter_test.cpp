/*
 * Moves a ManualClock by hand to check fixed windows of attempts per key without real waiting. A
 * window starts with the key's first attempt, counts up to the limit and then refuses until it has
 * run out, after which the next attempt opens a new one. The last test covers the separate step
 * that turns a name and an address into a key.
 */
#include "server/auth/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace dravik::server::auth {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  // An accepted attempt is recorded as a failure and returned as 0, a delay no refusal may give,
  // so the caller's comparison fails too.
  std::uint64_t refusal(RateLimiter& limiter, std::string_view key) {
    auto result = limiter.check(key);
    EXPECT_FALSE(result) << key;
    return result ? 0 : result.error().retry_after_seconds;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(RateLimiterTest, TenAttemptsThenRefusedUntilTheWindowEnds) {
  RateLimiter login(kLoginLimit, clock_);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(login.check("k")) << i;
  // Whole seconds left, the fraction dropped.
  EXPECT_EQ(refusal(login, "k"), 900u);
  clock_->advance(1ms);
  EXPECT_EQ(refusal(login, "k"), 899u);
  clock_->advance(100s);
  EXPECT_EQ(refusal(login, "k"), 799u);
  // The refusals did not move the window: it ends 900 s after the first attempt.
  clock_->advance(800s - 1ms);
  // The steps add up to exactly 900 s, so an attempt at the very end of the window already belongs
  // to the next one. It counts as the first there, which is why the loop below starts at 1.
  EXPECT_TRUE(login.check("k"));
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(login.check("k")) << i;
  EXPECT_FALSE(login.check("k"));
}

TEST_F(RateLimiterTest, RetryDelayIsNeverZero) {
  RateLimiter wake(kWakeLimit, clock_);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(wake.check("10.0.0.1"));
  // Of the 60 s window 0.4 s is left; dropping the fraction would give 0, so the delay is raised
  // to 1.
  clock_->advance(59600ms);
  EXPECT_EQ(refusal(wake, "10.0.0.1"), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(wake.check("10.0.0.1"));
}

TEST_F(RateLimiterTest, ResetAndDistinctKeysStartAfresh) {
  RateLimiter login(kLoginLimit, clock_);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(login.check("ip:1:user:a"));
  EXPECT_FALSE(login.check("ip:1:user:a"));
  EXPECT_TRUE(login.check("ip:1:user:b"));
  // The limiter compares keys exactly; folding of case happens earlier, in login_limit_key.
  EXPECT_TRUE(login.check("ip:1:user:A"));
  login.reset("ip:1:user:a");
  login.reset("never-seen");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(login.check("ip:1:user:a")) << i;
}

TEST_F(RateLimiterTest, WallClockChangesMoveNoWindow) {
  RateLimiter login(kLoginLimit, clock_);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(login.check("k"));
  // Windows follow the monotonic time, so setting the wall clock a day ahead or back to zero frees
  // nobody.
  clock_->set_unix_seconds(ManualClock::kDefaultStart + 86400);
  EXPECT_FALSE(login.check("k"));
  clock_->set_unix_seconds(0);
  EXPECT_FALSE(login.check("k"));
}

TEST_F(RateLimiterTest, PurgeDropsOnlyRunOutWindows) {
  RateLimiter wake(kWakeLimit, clock_);
  ASSERT_TRUE(wake.check("old"));
  clock_->advance(30s);
  ASSERT_TRUE(wake.check("new"));
  // "old" is now exactly 60 s old and has run out, while "new" is halfway through its window.
  clock_->advance(30s);
  wake.purge();
  EXPECT_EQ(wake.key_count(), 1u);
  // "new" kept its count.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(wake.check("new")) << i;
  EXPECT_FALSE(wake.check("new"));
}

TEST(LoginLimitKeyTest, NamesAreTrimmedLowerCasedAndCut) {
  const std::string long_ascii(70, 'A');
  const std::string cut_inside_char = std::string(63, 'a') + "é";
  // Blank names share the key "unknown". The cut at 64 bytes keeps characters whole: 63 letters
  // and a two-byte character come to 65, so 63 remain.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"Admin", "127.0.0.1", "ip:127.0.0.1:user:admin"},
      {"  admin\u00a0", "127.0.0.1", "ip:127.0.0.1:user:admin"},
      {"\u00c4DM\u0130N", "10.0.0.2", "ip:10.0.0.2:user:\u00e4dmi\u0307n"},
      {"Admin", "::1", "ip:::1:user:admin"},
      {"", "::1", "ip:::1:user:unknown"},
      {" \t\n", "10.0.0.2", "ip:10.0.0.2:user:unknown"},
      {long_ascii, "h", "ip:h:user:" + std::string(64, 'a')},
      {cut_inside_char, "h", "ip:h:user:" + std::string(63, 'a')},
  };
  for (const auto& [name, address, key] : cases) EXPECT_EQ(login_limit_key(name, address), key) << name;
}

}  // namespace
}  // namespace dravik::server::auth
