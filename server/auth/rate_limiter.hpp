#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/clock.hpp"

namespace dravik::server::auth {

struct RateLimit {
  std::chrono::nanoseconds window;
  std::uint32_t max_attempts;
};

// Password checks (login and password change share the key).
inline constexpr RateLimit kLoginLimit{std::chrono::seconds(900), 10};
// Unauthenticated endpoints that can start a sleeping server (wake-up and
// join intent share the key).
inline constexpr RateLimit kWakeLimit{std::chrono::seconds(60), 30};
// The longest part of a user name that goes into a login key.
inline constexpr std::size_t kLimitKeyNameBytes = 64;

struct RateLimited {
  std::uint64_t retry_after_seconds = 1;  // whole seconds, at least 1
};

// Counts attempts per key in fixed windows on the monotonic clock. A key's
// window opens at its first attempt; refused attempts are not counted and do
// not move the window.
class RateLimiter {
 public:
  RateLimiter(RateLimit limit, std::shared_ptr<const Clock> clock = system_clock());

  // Counts an allowed attempt; refuses with the seconds left in the window.
  std::expected<void, RateLimited> check(std::string_view key);
  // Forgets the key's window.
  void reset(std::string_view key);
  // Drops every window that has run out.
  void purge();
  void purge(MonotonicTime now);

  std::size_t key_count() const;
  const RateLimit& limit() const { return limit_; }

 private:
  struct Window {
    MonotonicTime start;
    std::uint32_t count = 0;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::chrono::nanoseconds elapsed(const Window& window, MonotonicTime now) const;

  RateLimit limit_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window, StringHash, std::equal_to<>> windows_;
};

// "ip:{address}:user:{name}" with the name trimmed, fully lower-cased and cut
// to at most kLimitKeyNameBytes bytes (at a character boundary), or
// "ip:{address}:user:unknown" when nothing is left. `client_address` is the
// client's IP in its usual text form.
std::string login_limit_key(std::string_view username, std::string_view client_address);

}  // namespace dravik::server::auth
