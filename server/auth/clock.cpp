/*
 * Supplies time either from the system or from two counters moved by hand. ManualClock keeps
 * nanoseconds and rounds down to seconds on reading, as SystemClock does, so both agree on
 * fractions.
 */
#include "server/auth/clock.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

class SystemClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  }
  MonotonicTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// Division in C++ rounds toward zero, so -1 ns would read as second 0; the correction makes it -1.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Nanoseconds in 64 bits reach about 9.2 billion seconds either side of the epoch; a larger start
// would overflow.
ManualClock::ManualClock(std::int64_t unix_seconds) : wall_nanos_(unix_seconds * kNanosPerSecond) {}

std::int64_t ManualClock::unix_seconds() const { return floor_div(wall_nanos_.load(), kNanosPerSecond); }

MonotonicTime ManualClock::monotonic() const {
  // Starts well clear of the epoch so that "earlier than any window" exists.
  return MonotonicTime(std::chrono::hours(24)) + std::chrono::nanoseconds(monotonic_nanos_.load());
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_nanos_ += by.count();
  monotonic_nanos_ += by.count();
}

void ManualClock::set_unix_seconds(std::int64_t unix_seconds) { wall_nanos_ = unix_seconds * kNanosPerSecond; }

}  // namespace dravik::server::auth
