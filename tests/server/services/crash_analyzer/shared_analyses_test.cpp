/*
 * Checks how SharedAnalyses lets overlapping calls for one key share a single run, and when a
 * waiting caller falls back to its own. The tests start a second thread from inside the first
 * run's callback, which guarantees the overlap, and poll joined() before letting that run go on.
 * The title of each returned analysis tells which callback produced it.
 */
#include "server/services/crash_analyzer/shared_analyses.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace dravik::server::services::crash_analyzer {
namespace {

using namespace std::chrono_literals;

// The title serves as a tag: comparing it later shows whose callback made the result.
CrashAnalysis titled(std::string title) {
  CrashAnalysis analysis;
  analysis.title = std::move(title);
  return analysis;
}

// Waits (bounded) until `holds`; the outcome, not the time, is what counts.
template <class F>
bool eventually(F holds) {
  // The steady clock cannot be set back or forward, so a change of system time neither shortens
  // nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SharedAnalysesTest, OverlappingCallsForOneKeyShareOneRun) {
  // The join limit is longer than the 30s bound of eventually, so the joiner does not give up
  // while the first run is still polling.
  SharedAnalyses shared(60s);
  std::atomic<int> runs{0};
  std::thread joiner;
  CrashAnalysis second;
  auto result = shared.run("alpha", [&] {
    ++runs;
    // Started inside alpha's callback, so alpha is surely still running when the second call
    // arrives.
    joiner = std::thread([&] {
      second = shared.run("alpha", [&] {
        ++runs;
        return titled("own");
      });
    });
    // An EXPECT rather than an ASSERT: this lambda returns a value, and an ASSERT's bare return
    // would not compile here.
    EXPECT_TRUE(eventually([&] { return shared.joined("alpha") == 1; }));
    // Another instance is not held up by alpha's run.
    EXPECT_EQ(shared.run("beta", [] { return titled("beta"); }).title, "beta");
    return titled("shared");
  });
  // Joining comes before reading `second`, which the other thread writes; without it the read
  // would be a data race.
  joiner.join();
  EXPECT_EQ(result.title, "shared");
  EXPECT_EQ(second.title, "shared");
  // Both alpha callbacks count, so 1 proves that the joiner's callback never ran.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(shared.joined("alpha"), 0u);
  // Once finished, the next call runs anew.
  EXPECT_EQ(shared.run("alpha", [] { return titled("fresh"); }).title, "fresh");
}

TEST(SharedAnalysesTest, AJoinerPastItsLimitOrAfterAFailureRunsItsOwn) {
  struct Case {
    const char* name;
    bool first_throws;
    std::chrono::milliseconds join_limit;
  };
  // Two ways to lose the shared result. With 1ms the joiner stops waiting while the first run is
  // still going; with 60s it is the exception that has to release it, long before the limit.
  for (const Case c : {Case{"limit passed", false, 1ms}, Case{"first run failed", true, 60s}}) {
    SharedAnalyses shared(c.join_limit);
    std::thread joiner;
    CrashAnalysis second;
    auto first = [&] {
      joiner = std::thread([&] { second = shared.run("alpha", [] { return titled("own"); }); });
      EXPECT_TRUE(eventually([&] { return shared.joined("alpha") == 1; })) << c.name;
      if (c.first_throws) throw std::runtime_error("broken");
      // This run ends only after the joiner, which must give up on it.
      joiner.join();
      return titled("first");
    };
    if (c.first_throws) {
      EXPECT_THROW(shared.run("alpha", first), std::runtime_error) << c.name;
      // The throw left the callback before its own join, and destroying a thread that is still
      // joinable would end the process.
      joiner.join();
    } else {
      EXPECT_EQ(shared.run("alpha", first).title, "first") << c.name;
    }
    // Neither the first run's result nor its exception reaches the joiner.
    EXPECT_EQ(second.title, "own") << c.name;
  }
}

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
