/*
 * Publishes lines on a LineBroadcast and reads them back through its subscribers. A read gives a
 * line, NoLineYet, Lagged with the number of missed lines, or ChannelClosed. Each subscriber has
 * its own place in the stream, so one that reads slowly loses old lines without holding up the
 * others. The tests cover polling with try_receive, waiting with receive_until, the wake callback,
 * and several threads publishing at once.
 */
#include "server/process/line_broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dravik::server::process {
namespace {

using namespace std::chrono_literals;

// Takes the next line. With any other result it records a failure and returns an empty string, so
// the calling test goes on, and the message gives the index of what came instead.
std::string expect_line(LineSubscriber& subscriber) {
  auto received = subscriber.try_receive();
  if (auto* line = std::get_if<std::string>(&received)) return *line;
  ADD_FAILURE() << "expected a line, got alternative " << received.index();
  return {};
}

bool is_empty(const Received& received) { return std::holds_alternative<NoLineYet>(received); }

TEST(LineBroadcast, DeliversInOrderOnlyAfterSubscribing) {
  LineBroadcast channel(4);
  // publish returns how many subscribers the line went to. Nobody listens yet, so the count is 0,
  // and the line is not kept for those who subscribe later.
  EXPECT_EQ(channel.publish("before anyone listens"), 0u);
  auto first = channel.subscribe();
  EXPECT_EQ(channel.publish("a"), 1u);
  auto second = channel.subscribe();
  EXPECT_EQ(channel.publish("b"), 2u);

  EXPECT_EQ(expect_line(*first), "a");
  EXPECT_EQ(expect_line(*first), "b");
  EXPECT_TRUE(is_empty(first->try_receive()));
  EXPECT_EQ(expect_line(*second), "b");
  EXPECT_TRUE(is_empty(second->try_receive()));

  // Destroying a subscriber is all it takes to unsubscribe.
  second.reset();
  EXPECT_EQ(channel.subscriber_count(), 1u);
}

TEST(LineBroadcast, LaggingSubscriberSkipsToOldestKeptLine) {
  LineBroadcast channel(512);
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  for (int i = 0; i < 520; ++i) {
    channel.publish("line " + std::to_string(i));
    EXPECT_EQ(expect_line(*fast), "line " + std::to_string(i));
  }
  // The gap is reported once, in place of a line; after that, reading goes on without further
  // notice.
  auto lagged = slow->try_receive();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lagged));
  EXPECT_EQ(std::get<Lagged>(lagged).missed, 8u);
  EXPECT_EQ(expect_line(*slow), "line 8");
  for (int i = 9; i < 520; ++i) ASSERT_EQ(expect_line(*slow), "line " + std::to_string(i));
  EXPECT_TRUE(is_empty(slow->try_receive()));

  // Exactly `capacity` unread lines is no lag yet.
  for (int i = 0; i < 512; ++i) channel.publish("again " + std::to_string(i));
  // slow had read everything before these 512 lines, so they just fit and the first of them is
  // still there.
  EXPECT_EQ(expect_line(*slow), "again 0");
}

TEST(LineBroadcast, ClosingLetsSubscribersDrainFirst) {
  // Held by pointer so that the channel can be destroyed while its subscriber lives on. The
  // subscriber must keep the unread line and report the close only after it.
  auto channel = std::make_unique<LineBroadcast>(8);
  auto subscriber = channel->subscribe();
  channel->publish("last words");
  channel.reset();
  EXPECT_EQ(expect_line(*subscriber), "last words");
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(subscriber->try_receive()));
  // Even with a deadline that has already come, the answer is ChannelClosed and not NoLineYet, so
  // a reader can tell that waiting longer is useless.
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(subscriber->receive_until(std::chrono::steady_clock::now())));
}

TEST(LineBroadcast, ReceiveUntilWaitsForALineOrTheDeadline) {
  LineBroadcast channel(8);
  auto subscriber = channel.subscribe();
  EXPECT_TRUE(is_empty(subscriber->receive_until(std::chrono::steady_clock::now() + 10ms)));

  std::thread publisher([&] {
    std::this_thread::sleep_for(5ms);
    channel.publish("late");
  });
  // The ten seconds are only an upper limit; the wait ends as soon as the line arrives.
  auto received = subscriber->receive_until(std::chrono::steady_clock::now() + 10s);
  // Joined before the assertion, which leaves the test on failure: destroying a thread that is
  // still joinable ends the whole program.
  publisher.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(received));
  EXPECT_EQ(std::get<std::string>(received), "late");
}

TEST(LineBroadcast, WakeCallbackIsEdgeTriggered) {
  LineBroadcast channel(8);
  auto subscriber = channel.subscribe();
  std::atomic<int> wakes = 0;
  subscriber->set_wake_callback([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);

  channel.publish("1");
  channel.publish("2");
  EXPECT_EQ(wakes, 1) << "one wake until the subscriber has drained";
  EXPECT_EQ(expect_line(*subscriber), "1");
  // One line is still unread here, so this publish wakes nobody. The callback is armed again only
  // when a read finds nothing, as the NoLineYet before "4" shows.
  channel.publish("3");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(expect_line(*subscriber), "2");
  EXPECT_EQ(expect_line(*subscriber), "3");
  EXPECT_TRUE(is_empty(subscriber->try_receive()));
  channel.publish("4");
  EXPECT_EQ(wakes, 2);

  // Registering while lines wait wakes at once.
  std::atomic<int> second_wakes = 0;
  // Replaces the first callback, whose count therefore stays at 2 to the end.
  subscriber->set_wake_callback([&] { ++second_wakes; });
  EXPECT_EQ(second_wakes, 1);

  // Passing nullptr removes the callback: "5" then arrives at a drained subscriber and changes
  // neither count.
  subscriber->set_wake_callback(nullptr);
  EXPECT_EQ(expect_line(*subscriber), "4");
  EXPECT_TRUE(is_empty(subscriber->try_receive()));
  channel.publish("5");
  EXPECT_EQ(second_wakes, 1);
  EXPECT_EQ(wakes, 2);
}

TEST(LineBroadcast, ConcurrentPublishersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  // Room for all 800 lines, so the reader cannot lag however the threads are scheduled, and
  // anything but a line is a real failure.
  LineBroadcast channel(kThreads * kLinesEach);
  auto subscriber = channel.subscribe();
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) channel.publish(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // The next index expected from each publisher. Lines of different threads may mix freely; only
  // the order within one thread is fixed.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received < kThreads * kLinesEach) {
    auto item = subscriber->receive_until(deadline);
    ASSERT_TRUE(std::holds_alternative<std::string>(item)) << "after " << received << " lines";
    const auto& line = std::get<std::string>(item);
    // A line such as "2:17" means thread 2, index 17.
    const int thread = std::stoi(line.substr(0, line.find(':')));
    const int index = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(index, next[thread]++) << "each publisher's lines arrive in order";
    ++received;
  }
  for (auto& publisher : publishers) publisher.join();
}

}  // namespace
}  // namespace dravik::server::process
