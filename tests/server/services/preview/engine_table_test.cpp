/*
 * Checks the claim table that limits engine runs: one claim per instance id and a fixed number for
 * the whole host. Most tests claim a slot and watch what release, a move, a kill or the table's
 * own end does to it. Where an engine is needed, a real sleep process is attached by pid and
 * pidfd, so a kill is proved by the signal the kernel reports. The child object must stay alive
 * until end_signal has read its pidfd.
 */
#include "server/services/preview/engine_table.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "server/process/child_spawn.hpp"

namespace dravik::server::services::preview {
namespace {

// Shorter than the sleeper's 60 seconds, so a child that was not killed makes the wait time out
// instead of ending by itself.
constexpr int kExitWaitMs = 10'000;

process::SpawnedChild spawn_sleeper() {
  process::SpawnRequest request;
  request.program = "/bin/sleep";
  request.args = {"60"};
  request.working_dir = "/";
  auto child = process::spawn_child(request);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// The signal that ended the child, once it has ended (0 when it has not in time).
int end_signal(const process::SpawnedChild& child) {
  // A pidfd becomes readable when its process ends, which gives the wait a timeout that waitid
  // lacks.
  pollfd watch{child.pidfd.get(), POLLIN, 0};
  if (::poll(&watch, 1, kExitWaitMs) != 1) return 0;
  siginfo_t info{};
  // WEXITED also reaps the child, so this helper works once per child; a second call would return
  // 0.
  if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0) return 0;
  // si_status is a signal number only for CLD_KILLED; after a normal exit it holds the exit code,
  // which must not pass for a signal.
  return info.si_code == CLD_KILLED ? info.si_status : 0;
}

TEST(EngineTable, OneGenerationPerInstanceAndAFewOnTheHost) {
  auto table = EngineTable::create(2);
  auto first = table->claim("a");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(table->running("a"));
  EXPECT_FALSE(table->running("b"));

  // One of the two host places is still free here, so the refusal can only come from the
  // instance's own claim.
  auto again = table->claim("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineRefusal::instance_busy);

  auto second = table->claim("b");
  ASSERT_TRUE(second.has_value());
  auto third = table->claim("c");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), EngineRefusal::host_full);
  // The instance's own refusal wins over the host's.
  EXPECT_EQ(table->claim("a").error(), EngineRefusal::instance_busy);

  first->release();
  EXPECT_FALSE(table->running("a"));
  EXPECT_TRUE(table->claim("c").has_value());  // dropped again at once
  // Only "b" is left: the claim for "c" ended with its temporary.
  EXPECT_EQ(table->size(), 1U);
}

TEST(EngineTable, MovedSlotsKeepOrFreeTheirClaim) {
  auto table = EngineTable::create(1);
  EngineSlot held;
  {
    auto claimed = table->claim("a");
    ASSERT_TRUE(claimed.has_value());
    // The emptied source is destroyed at the brace below and must not free the claim it gave away.
    held = std::move(*claimed);
  }
  EXPECT_TRUE(table->running("a"));
  EngineSlot moved(std::move(held));
  EXPECT_TRUE(table->running("a"));
  // Assigning over a held slot frees the claim it held.
  moved = EngineSlot();
  EXPECT_FALSE(table->running("a"));
  EXPECT_TRUE(table->claim("a").has_value());
}

TEST(EngineTable, ASlotOutlivingItsTableIsHarmless) {
  EngineSlot slot;
  {
    auto table = EngineTable::create(1);
    // The table pointer goes at the end of this block while the slot still holds its claim, so the
    // calls below run without a table.
    slot = std::move(*table->claim("a"));
  }
  EXPECT_FALSE(slot.cancelled());
  slot.release();
  EXPECT_FALSE(slot.held());
}

TEST(EngineTable, KillAllKillsAttachedEnginesAndRefusesNewClaims) {
  auto table = EngineTable::create(2);
  auto slot = table->claim("a");
  ASSERT_TRUE(slot.has_value());
  auto child = spawn_sleeper();
  slot->attach_process(child.pid, child.pidfd.get());
  EXPECT_FALSE(slot->cancelled());

  table->kill_all();
  EXPECT_TRUE(slot->cancelled());
  EXPECT_EQ(end_signal(child), SIGKILL);
  // One host place is free, so the reason must be the shutdown and not host_full.
  auto refused = table->claim("b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineRefusal::shutting_down);

  // An engine attached after the shutdown began is killed at once.
  auto late = spawn_sleeper();
  slot->attach_process(late.pid, late.pidfd.get());
  EXPECT_EQ(end_signal(late), SIGKILL);
}

TEST(EngineTable, DetachedEnginesAreLeftAlone) {
  auto table = EngineTable::create(2);
  auto slot = table->claim("a");
  ASSERT_TRUE(slot.has_value());
  auto child = spawn_sleeper();
  slot->attach_process(child.pid, child.pidfd.get());
  slot->detach_process();
  table->kill_all();
  pollfd watch{child.pidfd.get(), POLLIN, 0};
  // Zero means the 100 ms passed without an exit. end_signal would not do here, as its 0 also
  // covers a normal exit.
  EXPECT_EQ(::poll(&watch, 1, 100), 0);  // still running
  ::kill(child.pid, SIGKILL);
  EXPECT_EQ(end_signal(child), SIGKILL);
}

TEST(EngineTable, ConcurrentClaimsNeverPassTheLimits) {
  auto table = EngineTable::create(3);
  constexpr int kThreads = 16;
  std::atomic<int> granted{0};
  std::atomic<int> peak{0};
  std::atomic<int> shared_holders{0};
  std::atomic<int> shared_peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        // Even threads compete for one id and odd ones use their own, so both limits are under
        // pressure at once.
        const bool shared = i % 2 == 0;
        auto slot = table->claim(shared ? "shared" : "own-" + std::to_string(i));
        if (!slot) continue;
        granted.fetch_add(1);
        if (shared) shared_peak.store(std::max(shared_peak.load(), shared_holders.fetch_add(1) + 1));
        const int now = static_cast<int>(table->size());
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop stops once another thread has stored a peak
        // at least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Lowered while the slot is still held; otherwise the next holder could count 2 without
        // two claims existing together.
        if (shared) shared_holders.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(shared_peak.load(), 1);
  EXPECT_EQ(table->size(), 0U);
}

TEST(EngineTable, KillEndsOneInstancesEngineAndWaitFreeSeesItsSlotGo) {
  auto table = EngineTable::create(2);
  auto killed = table->claim("a");
  auto kept = table->claim("b");
  ASSERT_TRUE(killed.has_value() && kept.has_value());
  auto killed_child = spawn_sleeper();
  auto kept_child = spawn_sleeper();
  killed->attach_process(killed_child.pid, killed_child.pidfd.get());
  kept->attach_process(kept_child.pid, kept_child.pidfd.get());

  table->kill("a");
  table->kill("nobody");  // no slot: nothing happens
  EXPECT_EQ(end_signal(killed_child), SIGKILL);
  // Killing marks the slot but does not free it: the claim stays until its holder releases it,
  // which keeps the host full below.
  EXPECT_TRUE(killed->cancelled());
  EXPECT_FALSE(kept->cancelled());
  // The other instance still claims and runs; only the host's own refusal differs.
  EXPECT_EQ(table->claim("c").error(), EngineRefusal::host_full);

  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_FALSE(table->wait_free("a", soon)) << "the run has not given its slot back yet";
  std::thread run_ends([&] { killed->release(); });
  EXPECT_TRUE(table->wait_free("a", std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  run_ends.join();
  // An id without a claim counts as free, so even a deadline of now succeeds.
  EXPECT_TRUE(table->wait_free("never-claimed", std::chrono::steady_clock::now()));

  // Detached before the test kills and reaps the child itself, so the slot no longer refers to a
  // pid the system may reuse.
  kept->detach_process();
  ::kill(kept_child.pid, SIGKILL);
  EXPECT_EQ(end_signal(kept_child), SIGKILL);
}

}  // namespace
}  // namespace dravik::server::services::preview
