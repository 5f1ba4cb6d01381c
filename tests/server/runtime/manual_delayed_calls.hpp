#pragma once

// Delayed calls on a clock that moves only when a test says so.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "server/runtime/delayed_calls.hpp"

namespace dravik::tests {

class ManualDelayedCalls final : public server::runtime::DelayedCalls {
 public:
  using Ms = std::chrono::milliseconds;

  void after(Ms delay, Call call) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{now_ + delay, next_++, std::move(call)});
  }

  // Moves the clock on by `by`, running every call that falls due on the
  // way in due order (calls those schedule included), on this thread.
  void advance(Ms by) {
    std::unique_lock lock(mutex_);
    const Ms target = now_ + by;
    while (true) {
      auto due = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (due == pending_.end() || due->due > target) break;
      now_ = due->due;
      Call call = std::move(due->call);
      pending_.erase(due);
      lock.unlock();
      call();
      lock.lock();
    }
    now_ = target;
  }

  // How long until each pending call falls due, soonest first.
  std::vector<Ms> pending() const {
    std::lock_guard lock(mutex_);
    std::vector<Ms> left;
    for (const auto& entry : pending_) left.push_back(entry.due - now_);
    std::sort(left.begin(), left.end());
    return left;
  }

 private:
  struct Pending {
    Ms due;
    std::uint64_t order;
    Call call;
  };

  mutable std::mutex mutex_;
  Ms now_{0};
  std::uint64_t next_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace dravik::tests
