#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace dravik::server::auth {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The two clocks of the authentication layer: wall-clock time for token and
// session expiries (whole Unix seconds, the fraction dropped) and monotonic
// time for rate-limit windows, which must not move when the system time is
// set. Services take one as a parameter so tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_seconds() const = 0;
  virtual MonotonicTime monotonic() const = 0;
};

// The system's clocks, shared by every service that is not given another.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_seconds = kDefaultStart);

  std::int64_t unix_seconds() const override;
  MonotonicTime monotonic() const override;

  // Moves both clocks forward, as time passing does.
  void advance(std::chrono::nanoseconds by);
  // Sets only the wall clock, as a change of the system time does.
  void set_unix_seconds(std::int64_t unix_seconds);

  static constexpr std::int64_t kDefaultStart = 1'700'000'000;

 private:
  std::atomic<std::int64_t> wall_nanos_;
  std::atomic<std::int64_t> monotonic_nanos_{0};
};

}  // namespace dravik::server::auth
