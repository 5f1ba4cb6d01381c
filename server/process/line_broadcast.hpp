#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace dravik::server::process {

// A live fan-out of console lines to any number of subscribers, with bounded
// memory: the channel keeps at most `capacity` lines that some subscriber has
// not read yet. A subscriber that falls further behind loses the oldest ones
// and learns how many it missed, then resumes at the oldest line still kept.
// Lines published while nobody subscribes are dropped.

// try_receive() outcomes besides a line.
struct NoLineYet {};
struct Lagged {
  std::uint64_t missed = 0;  // lines lost since the previous receive
};
struct ChannelClosed {};  // the channel is gone and every kept line was read

using Received = std::variant<NoLineYet, std::string, Lagged, ChannelClosed>;

namespace detail {
class BroadcastState;
struct Waker;
}

// One reader. Thread-safe; usually used by one task at a time.
class LineSubscriber {
 public:
  explicit LineSubscriber(std::shared_ptr<detail::BroadcastState> state);
  ~LineSubscriber();
  LineSubscriber(const LineSubscriber&) = delete;
  LineSubscriber& operator=(const LineSubscriber&) = delete;

  // Never blocks. Lagged is reported once, before the line it resumes at.
  Received try_receive();

  // Waits until something other than NoLineYet is available or `deadline`
  // passes (then NoLineYet).
  Received receive_until(std::chrono::steady_clock::time_point deadline);

  // Edge-triggered wake-up for event loops: `on_ready` runs once when a line
  // (or the close) arrives after try_receive() last returned NoLineYet, or at
  // once when something is already waiting. It is called without any channel
  // lock held, from the publishing thread, and must only schedule work (e.g.
  // post to an executor); it must not call set_wake_callback() or destroy
  // this subscriber. After set_wake_callback(nullptr) or the destructor
  // returns, it is never called again.
  void set_wake_callback(std::function<void()> on_ready);

 private:
  std::shared_ptr<detail::BroadcastState> state_;
  std::shared_ptr<detail::Waker> waker_;
  std::uint64_t id_;
};

// The sending side, owned by one ServerConsole. Destroying it closes the
// channel: subscribers read what is left, then get ChannelClosed.
class LineBroadcast {
 public:
  static constexpr std::size_t kDefaultCapacity = 512;

  explicit LineBroadcast(std::size_t capacity = kDefaultCapacity);
  ~LineBroadcast();
  LineBroadcast(const LineBroadcast&) = delete;
  LineBroadcast& operator=(const LineBroadcast&) = delete;

  // Returns the number of subscribers the line was offered to; 0 means it
  // was discarded (nobody listens), which is not an error.
  std::size_t publish(std::string line);

  // A new subscriber sees every line published after this call, in order.
  std::unique_ptr<LineSubscriber> subscribe();

  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

}  // namespace dravik::server::process
