/*
 * Checks a set of event loops that each run on a thread of their own and are handed out in turn.
 * The tests post a handler to an executor and learn through a promise whether it ran and on which
 * thread. They also fix the life cycle: work may be queued before the start, stopping may be
 * repeated, and what is queued after that is destroyed with the loops.
 */
#include "server/runtime/io_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace dravik::server::runtime {
namespace {

using namespace std::chrono_literals;

// The thread that ran a handler given to `executor`.
std::thread::id thread_of(const boost::asio::any_io_executor& executor) {
  // The promise is shared with the handler, so one that runs after the five seconds are over still
  // has something to set. The default id returned then equals no running thread's.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto done = ran->get_future();
  boost::asio::post(executor, [ran] { ran->set_value(std::this_thread::get_id()); });
  if (done.wait_for(5s) != std::future_status::ready) return {};
  return done.get();
}

TEST(IoThreadsTest, LoopsAreHandedOutInTurnEachOnAThreadOfItsOwn) {
  IoThreads loops(3);
  loops.start();
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 7; ++i) threads.push_back(thread_of(loops.next()));

  const std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_FALSE(distinct.contains(std::thread::id{})) << "a handler never ran";
  EXPECT_FALSE(distinct.contains(std::this_thread::get_id()));
  // With three loops, calls 0 to 6 land on loops 0, 1, 2, 0, 1, 2, 0.
  for (std::size_t i = 3; i < threads.size(); ++i) EXPECT_EQ(threads[i], threads[i - 3]) << i;
}

TEST(IoThreadsTest, AskingForNoneStillGivesOneLoop) {
  IoThreads loops(0);
  EXPECT_EQ(loops.size(), 1u);
  loops.start();
  EXPECT_NE(thread_of(loops.next()), std::thread::id{});
}

TEST(IoThreadsTest, WorkGivenBeforeStartRunsOnceStarted) {
  IoThreads loops(2);
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  boost::asio::post(loops.next(), [ran] { ran->set_value(); });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  loops.start();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(IoThreadsTest, StopJoinsAndWorkLeftQueuedIsDestroyedUnrunWithTheLoops) {
  auto held = std::make_shared<int>(0);
  {
    IoThreads loops(2);
    loops.start();
    const auto executor = loops.next();
    loops.stop();
    loops.stop();  // a second stop does nothing
    boost::asio::post(executor, [held] { *held = 1; });
    EXPECT_EQ(held.use_count(), 2) << "the handler waits in the stopped loop";
    loops.start();  // a stopped set is not started again
  }
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace dravik::server::runtime
