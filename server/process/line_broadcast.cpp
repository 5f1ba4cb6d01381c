/*
 * Hands published lines to several readers through one shared buffer. Lines carry consecutive
 * sequence numbers, and a subscriber is just a position in that sequence, so a line is stored once
 * however many read it. Readers either poll, block until a deadline, or get a callback after
 * finding nothing. The state mutex guards buffer and positions and is released before callbacks
 * run; a separate mutex per subscriber guards its callback. Publisher and subscribers share the
 * state, so either side may be destroyed first.
 */
#include "server/process/line_broadcast.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace dravik::server::process {
namespace detail {

// The wake-up of one subscriber. Its own mutex is held while the callback
// runs, so replacing or clearing the callback waits for a call in progress.
struct Waker {
  std::mutex mutex;
  std::function<void()> on_ready;

  void fire() {
    std::lock_guard lock(mutex);
    // An empty callback is normal: a publisher may have collected this waker just before the
    // callback was cleared.
    if (on_ready) on_ready();
  }
};

class BroadcastState {
 public:
  // A capacity of 0 is raised to 1; otherwise a line would be dropped in the same call that
  // published it.
  explicit BroadcastState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  std::uint64_t add_subscriber(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    // Starting at the tail means lines already buffered for others are not delivered to the
    // newcomer.
    subscribers_.emplace(id, Subscriber{tail(), false, std::move(waker)});
    return id;
  }

  void remove_subscriber(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
    // The one leaving may have been the slowest reader, the only reason old lines were kept.
    drop_lines_read_by_all();
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

  std::size_t publish(std::string line) {
    std::vector<std::shared_ptr<Waker>> to_wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(mutex_);
      receivers = subscribers_.size();
      if (receivers == 0) return 0;
      buffer_.push_back(std::move(line));
      if (buffer_.size() > capacity_) {
        buffer_.pop_front();
        ++first_seq_;
      }
      // The shared pointers keep the wakers alive if a subscriber is destroyed after the lock is
      // released and before its callback is fired.
      to_wake = disarm_all();
    }
    changed_.notify_all();
    for (auto& waker : to_wake) waker->fire();
    return receivers;
  }

  void close() {
    std::vector<std::shared_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(mutex_);
      // The buffer is left alone, so readers can still drain it.
      closed_ = true;
      to_wake = disarm_all();
    }
    changed_.notify_all();
    for (auto& waker : to_wake) waker->fire();
  }

  Received try_receive(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return receive_locked(id);
  }

  Received receive_until(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The loop absorbs spurious wake-ups. After a timeout, one last look catches a line that
    // arrived right at the deadline.
    while (true) {
      Received received = receive_locked(id);
      if (!std::holds_alternative<NoLineYet>(received)) return received;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return receive_locked(id);
    }
  }

  // Arms the subscriber; true when something is already waiting, so the
  // caller must wake it itself.
  bool arm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = subscribers_.find(id);
    if (found == subscribers_.end()) return false;
    // Checked under the same lock as publish(), so a line is either seen here or finds the
    // subscriber armed. A lagging reader also passes, as its position lies before the tail.
    if (closed_ || found->second.next < tail()) return true;
    found->second.armed = true;
    return false;
  }

 private:
  struct Subscriber {
    std::uint64_t next = 0;  // sequence number of the next line to read
    bool armed = false;      // last receive found nothing: wake on the next line
    std::shared_ptr<Waker> waker;
  };

  std::uint64_t tail() const { return first_seq_ + buffer_.size(); }

  // The order of the checks is the contract: losses first, then kept lines, and the close only
  // when nothing is left to read.
  Received receive_locked(std::uint64_t id) {
    auto found = subscribers_.find(id);
    if (found == subscribers_.end()) return ChannelClosed{};
    Subscriber& subscriber = found->second;
    if (subscriber.next < first_seq_) {
      const std::uint64_t missed = first_seq_ - subscriber.next;
      subscriber.next = first_seq_;
      return Lagged{missed};
    }
    if (subscriber.next < tail()) {
      // Copied, not moved, because other subscribers may still have to read it. With first_seq_ 3
      // and next 5, the index is 2.
      std::string line = buffer_[subscriber.next - first_seq_];
      ++subscriber.next;
      drop_lines_read_by_all();
      return line;
    }
    if (closed_) return ChannelClosed{};
    subscriber.armed = true;
    return NoLineYet{};
  }

  // Clearing the flag limits wake-ups to one per empty receive, however many lines follow. The
  // caller must hold mutex_.
  std::vector<std::shared_ptr<Waker>> disarm_all() {
    std::vector<std::shared_ptr<Waker>> to_wake;
    for (auto& [id, subscriber] : subscribers_) {
      if (!subscriber.armed) continue;
      subscriber.armed = false;
      to_wake.push_back(subscriber.waker);
    }
    return to_wake;
  }

  // Lines every subscriber has read are no longer needed.
  void drop_lines_read_by_all() {
    std::uint64_t oldest_needed = tail();
    for (const auto& [id, subscriber] : subscribers_) oldest_needed = std::min(oldest_needed, subscriber.next);
    while (first_seq_ < oldest_needed) {
      buffer_.pop_front();
      ++first_seq_;
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> buffer_;
  // Sequence number of the front of buffer_; it must rise by one with each line removed there, or
  // positions point at the wrong lines.
  std::uint64_t first_seq_ = 0;
  bool closed_ = false;
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace detail

LineSubscriber::LineSubscriber(std::shared_ptr<detail::BroadcastState> state)
    : state_(std::move(state)), waker_(std::make_shared<detail::Waker>()), id_(state_->add_subscriber(waker_)) {}

LineSubscriber::~LineSubscriber() {
  // Removal comes first so that no later publish collects this waker. Clearing the callback then
  // waits for a running call and silences one already collected.
  state_->remove_subscriber(id_);
  std::lock_guard lock(waker_->mutex);
  waker_->on_ready = nullptr;
}

Received LineSubscriber::try_receive() { return state_->try_receive(id_); }

Received LineSubscriber::receive_until(std::chrono::steady_clock::time_point deadline) {
  return state_->receive_until(id_, deadline);
}

void LineSubscriber::set_wake_callback(std::function<void()> on_ready) {
  const bool wanted = static_cast<bool>(on_ready);
  {
    std::lock_guard lock(waker_->mutex);
    waker_->on_ready = std::move(on_ready);
  }
  // The callback is stored before arming, or a line arriving in between would use up the wake-up
  // on the old one. The waker's lock is released first because fire() takes it again.
  if (wanted && state_->arm(id_)) waker_->fire();
}

LineBroadcast::LineBroadcast(std::size_t capacity)
    : state_(std::make_shared<detail::BroadcastState>(capacity)) {}

LineBroadcast::~LineBroadcast() { state_->close(); }

std::size_t LineBroadcast::publish(std::string line) { return state_->publish(std::move(line)); }

std::unique_ptr<LineSubscriber> LineBroadcast::subscribe() { return std::make_unique<LineSubscriber>(state_); }

std::size_t LineBroadcast::subscriber_count() const { return state_->subscriber_count(); }

}  // namespace dravik::server::process
