/*
 * Holds the pool's threads on latches so that the test decides when a job ends, then checks which
 * further work is accepted. The pool is declared before the locals its jobs capture by reference
 * and so is destroyed after them, which is why shutdown must run before the scope ends. The last
 * test needs no jobs and only counts the places reserved for an address.
 */
#include "server/auth/credential_workers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace dravik::server::auth {
namespace {

using namespace std::chrono_literals;

TEST(CredentialWorkersTest, AFullQueueWaitsBoundedThenRefuses) {
  CredentialWorkers workers({.threads = 1, .queue = 1, .max_wait = 50ms});
  std::latch release(1);
  std::promise<void> started;
  ASSERT_TRUE(workers.submit([&] {
    started.set_value();
    release.wait();
  }));
  // Until the first job has left the queue, it could still occupy the single slot and the next
  // submit might be refused.
  started.get_future().wait();
  std::atomic<int> ran{0};
  ASSERT_TRUE(workers.submit([&] { ++ran; }));  // takes the one queue slot

  EXPECT_EQ(workers.try_submit([&] { ++ran; }), std::unexpected(std::string(kCredentialsBusyMessage)));
  const auto before = std::chrono::steady_clock::now();
  // With the queue still full, submit gives up only after max_wait, whereas try_submit above does
  // not wait.
  EXPECT_EQ(workers.submit([&] { ++ran; }), std::unexpected(std::string(kCredentialsBusyMessage)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  release.count_down();
  workers.shutdown();
  // The job already queued still ran during shutdown, and neither refused job did.
  EXPECT_EQ(ran, 1);
}

TEST(CredentialWorkersTest, SignedInChecksHaveThreadsAnonymousLoginsCannotTake) {
  CredentialWorkers workers({.threads = 1, .queue = 1, .max_wait = 50ms, .signed_in_threads = 1, .signed_in_queue = 1});
  std::latch release(1);
  std::latch started(1);
  EXPECT_TRUE(workers.try_submit([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  // One job running and one queued use up the anonymous lane, so the third is refused.
  EXPECT_TRUE(workers.try_submit([&] { release.wait(); }));
  EXPECT_FALSE(workers.try_submit([] {}));

  std::promise<void> ran;
  EXPECT_TRUE(workers.try_submit([&] { ran.set_value(); }, CredentialLane::SignedIn));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.count_down();
  workers.shutdown();
}

TEST(CredentialWorkersTest, EachAddressHasTwoChecksInFlightPerLane) {
  CredentialWorkers workers;
  auto first = workers.reserve(CredentialLane::SignIn, "192.0.2.1");
  auto second = workers.reserve(CredentialLane::SignIn, "192.0.2.1");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(workers.reserve(CredentialLane::SignIn, "192.0.2.1"));
  EXPECT_TRUE(workers.reserve(CredentialLane::SignIn, "192.0.2.2"));
  EXPECT_TRUE(workers.reserve(CredentialLane::SignedIn, "192.0.2.1"));

  // A place comes back when its check is done, and only once.
  AddressBudget::Slot moved = std::move(*first);
  // Destroying the moved-from slot must not give the place back, or the next reservation would
  // succeed.
  first.reset();
  EXPECT_FALSE(workers.reserve(CredentialLane::SignIn, "192.0.2.1"));
  { AddressBudget::Slot gone = std::move(moved); }
  EXPECT_TRUE(workers.reserve(CredentialLane::SignIn, "192.0.2.1"));
}

}  // namespace
}  // namespace dravik::server::auth
