/*
 * Checks the bounded queue between the thread that delivers container output and the one that
 * reads it. A full queue makes push wait, and either side can close: the receiver's close makes
 * push return false, the sender's close is seen by take_until once the queued lines are gone.
 * container_log_sink ties the sender's close to the life of its copies.
 */
#include "server/process/container_log_queue.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/process/container_tasks.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::process::ContainerLogQueue;
using Take = ContainerLogQueue::Take;

// Gives a deadline counted from the moment of the call. Two seconds is ample for lines that must
// come; short waits serve where a timeout is expected.
std::chrono::steady_clock::time_point soon(std::chrono::milliseconds wait = 2000ms) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(ContainerLogQueueTest, AFullQueueHoldsTheSenderUntilALineIsTaken) {
  ContainerLogQueue queue(2);
  ASSERT_TRUE(queue.push("a"));
  ASSERT_TRUE(queue.push("b"));
  auto third = std::async(std::launch::async, [&] { return queue.push("c"); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "the sender waits while the queue is full";
  std::string line;
  ASSERT_EQ(queue.take_until(soon(), line), Take::line);
  EXPECT_EQ(line, "a");
  // Once push has returned, "c" is queued behind "b", so the order of the next two takes is
  // settled.
  EXPECT_TRUE(third.get());
  ASSERT_EQ(queue.take_until(soon(), line), Take::line);
  EXPECT_EQ(line, "b");
  ASSERT_EQ(queue.take_until(soon(), line), Take::line);
  EXPECT_EQ(line, "c");
  EXPECT_EQ(queue.take_until(soon(10ms), line), Take::timed_out);
}

TEST(ContainerLogQueueTest, QueuedLinesAreTakenBeforeTheClosedSenderIsSeen) {
  ContainerLogQueue queue;
  ASSERT_TRUE(queue.push("last words"));
  queue.close_sender();
  std::string line;
  ASSERT_EQ(queue.take_until(soon(), line), Take::line);
  EXPECT_EQ(line, "last words");
  EXPECT_EQ(queue.take_until(soon(), line), Take::closed);
}

TEST(ContainerLogQueueTest, AGoneReceiverReleasesAWaitingSender) {
  ContainerLogQueue queue(1);
  ASSERT_TRUE(queue.push("a"));
  auto blocked = std::async(std::launch::async, [&] { return queue.push("b"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  queue.close_receiver();
  // The waiting push wakes with false, and its line is not delivered.
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(queue.push("c"));
}

TEST(ContainerLogQueueTest, DroppingTheLastCopyOfTheSinkClosesTheSender) {
  auto queue = std::make_shared<ContainerLogQueue>();
  auto sink = server::process::container_log_sink(queue);
  auto copy = sink;
  ASSERT_TRUE(sink("one"));
  // One of two copies goes, which must not yet count as the end of the stream.
  sink = nullptr;
  std::string line;
  ASSERT_EQ(queue->take_until(soon(), line), Take::line);
  EXPECT_EQ(queue->take_until(soon(10ms), line), Take::timed_out) << "a copy is still held";
  copy = nullptr;
  EXPECT_EQ(queue->take_until(soon(), line), Take::closed);
}

}  // namespace
}  // namespace dravik::tests
