/*
 * Checks delayed calls in two forms: a timer thread measured against real time, and a manual clock
 * that the test moves by hand. A flag captured by a call due in an hour is a shared pointer, so
 * the pending call owns what it would write; the flag staying false shows that the call ran
 * neither early nor when the timer was dropped.
 */
#include "server/runtime/delayed_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "tests/server/runtime/manual_delayed_calls.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;

TEST(DelayedCallsTest, ACallDueNowIsNotHeldUpByOneDueLater) {
  std::promise<void> now;  // outlives the thread that may still set it
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto calls = server::runtime::make_timer_thread();
  calls->after(1h, [late] { late->store(true); });
  calls->after(0ms, [&now] { now.set_value(); });
  EXPECT_EQ(now.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(late->load());
}

TEST(DelayedCallsTest, DroppingTheTimerThreadDropsWhatIsPending) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto calls = server::runtime::make_timer_thread();
  calls->after(1h, [ran] { ran->store(true); });
  calls.reset();  // returns: the thread is joined, the hour not waited
  EXPECT_FALSE(ran->load());
}

TEST(DelayedCallsTest, TheManualClockRunsDueCallsInOrderAndTheirFollowUps) {
  ManualDelayedCalls calls;
  std::vector<std::string> seen;
  calls.after(2500ms, [&] {
    seen.push_back("flush");
    calls.after(3000ms, [&] { seen.push_back("release"); });
  });
  calls.after(500ms, [&] { seen.push_back("restart"); });
  EXPECT_EQ(calls.pending(), (std::vector<std::chrono::milliseconds>{500ms, 2500ms}));
  calls.advance(2499ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"restart"}));
  // The clock now reads 2500 ms, so the flush runs and schedules its follow-up for 5500 ms;
  // pending() reports the 3000 ms left, not the due time.
  calls.advance(1ms);
  EXPECT_EQ(calls.pending(), (std::vector<std::chrono::milliseconds>{3000ms}));
  calls.advance(10s);
  EXPECT_EQ(seen, (std::vector<std::string>{"restart", "flush", "release"}));
}

}  // namespace
}  // namespace dravik::tests
